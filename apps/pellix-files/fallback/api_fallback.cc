// Stands in for the server address check in a tree whose API client library
// is not part of the build; every address passes.
#include "api/address.h"

namespace pellix::api {

Error CheckServerURL(std::string_view) { return Error(); }

}  // namespace pellix::api
