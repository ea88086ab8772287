// How errors are put in words for the people who read the status: the
// engine's messages, problem lists and last error all take their error
// phrases from here, so a change of wording is made once.
#ifndef PELLIX_STATUS_WORDS_H_
#define PELLIX_STATUS_WORDS_H_

#include <string>

#include "base/error.h"

namespace pellix::status {

// The operating system's own phrase of an error, without the operation and
// path in front, cleaned for showing (at most 200 characters).
std::string plainErr(const Error& err);

}  // namespace pellix::status

#endif  // PELLIX_STATUS_WORDS_H_
