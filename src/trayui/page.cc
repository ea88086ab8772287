// The page itself: one document with six sections, written through the
// escaping writer. The layout and the texts of its buttons and notes are
// fixed here; everything that comes from the engine or the server goes in
// through Text, Attr or Href.
#include <map>

#include "base/text.h"
#include "trayui/assets.h"
#include "trayui/html.h"
#include "trayui/view.h"

namespace pellix::trayui::detail {

namespace {

using status::ProblemKind;

// Heading of each group of problems, in the order the groups are shown.
const char* problemGroup(ProblemKind k) {
  // The order on the page comes from the values of ProblemKind, as problemsSection keys a std::map
  // by it; moving these cases changes nothing there. A value outside the enum gets "Other".
  switch (k) {
    case ProblemKind::kAccess: return "Could not be read or changed";
    case ProblemKind::kCollision: return "Names that differ only in letter case";
    case ProblemKind::kConflict: return "Both versions kept";
    case ProblemKind::kDisk: return "Not enough disk space";
    case ProblemKind::kName: return "Names that cannot be used";
    case ProblemKind::kServer: return "Refused by Pellix Files";
    case ProblemKind::kSkipped: return "Skipped this time";
    case ProblemKind::kTooBig: return "Too large for Pellix Files";
    case ProblemKind::kTransfer: return "Transfers that will be retried";
  }
  return "Other";
}

// Opens a form that posts one of the page's actions.
void openForm(Html& h, const View& v, const char* cls) {
  // The literal stops before the closing bracket so that Attr can still add to the tag. The form
  // is left open: the caller adds its fields and buttons and must write the closing tag before the
  // next openForm, as HTML forms cannot nest.
  h.Raw("<form method=\"post\" action=\"/action\"").Attr("class", cls).Raw(">");
  // Forms on this page are opened through this function, so each post carries the view's token in
  // the field t.
  h.Raw("<input type=\"hidden\" name=\"t\"").Attr("value", v.token).Raw(">");
}

// Filled by position, and trailing members may be left out. `label`, `action` and `cls` must not
// be null, since button() reads them unchecked; for no class use the empty string. Only `confirm`
// may be null.
struct Button {
  const char* label;
  const char* action;
  const char* cls = "";
  const char* confirm = nullptr;
  bool disabled = false;
};

// A browser sends the name and value of the pressed button alone, so one form can hold several
// actions and the field "do" tells which was chosen.
void button(Html& h, const Button& b) {
  h.Raw("<button type=\"submit\" name=\"do\"").Attr("value", b.action);
  if (*b.cls) h.Attr("class", b.cls);
  // This only attaches the question as data. The attribute has no effect of its own in a browser,
  // so asking is left to script.
  if (b.confirm) h.Attr("data-confirm", b.confirm);
  if (b.disabled) h.Raw(" disabled");
  h.Raw(">").Text(b.label).Raw("</button>");
}

// A link to one of the program's sites, in a new window that cannot reach
// back into this page and learns nothing about where it came from.
void outLink(Html& h, std::string_view link, std::string_view label) {
  // Href writes nothing for an address that is not absolute http or https; the label then still
  // shows, but as an anchor that leads nowhere.
  h.Raw("<a").Href(link).Raw(" target=\"_blank\" rel=\"noopener noreferrer\">").Text(label).Raw(
      "</a>");
}

// These must equal the ids written by the section functions and the names those pass to flashBox.
// A section missing from this list would show its flash twice, in the header and in the section; a
// name listed here without a section would make its flash vanish.
const char* const kSectionIds[] = {"status", "problems", "folders", "activity", "settings", "about"};

// Whether the flash belongs to one of the sections rather than the top.
bool flashInSection(const View& v) {
  for (const char* id : kSectionIds) {
    if (v.flash_section == id) return true;
  }
  return false;
}

// The result of an action, shown beside the section it was taken in: the
// browser comes back to that section, so the message is where the user
// looks.
void flashBox(Html& h, const View& v, std::string_view section) {
  // The header calls this with an empty name and each section with its own id, so the message
  // appears in one place. With flash_section "folders" the header skips it and the folders section
  // shows it; with an empty or unknown name only the header does.
  if (v.flash.empty()) return;
  bool here = section.empty() ? !flashInSection(v) : v.flash_section == section;
  if (here) h.Raw("<div class=\"flash\" role=\"status\">").Text(v.flash).Raw("</div>");
}

// The badge takes its class from the engine's name for the state and its text from the word meant
// for people, so rewording the badge leaves the styling alone.
void header(Html& h, const View& v) {
  h.Raw("<header class=\"top\"><div class=\"brand\"><h1>Pellix Files</h1><span")
      .Attr("class", "badge st-" + std::string(status::ToString(v.s.state)))
      .Raw(">")
      .Text(v.state_word)
      .Raw("</span></div>");
  h.Raw("<p class=\"msg\">").Text(v.s.message).Raw("</p>");
  // The whole line is dropped when both are empty, as on a first start. The dot between them is
  // written only when both are present.
  if (!v.s.account.empty() || !v.s.root.empty()) {
    h.Raw("<p class=\"who dim\">").Text(v.s.account);
    if (!v.s.root.empty()) {
      if (!v.s.account.empty()) h.Raw(" \u00b7 ");
      h.Text(v.s.root);
    }
    h.Raw("</p>");
  }
  h.Raw("<nav><a href=\"#status\">Status</a><a href=\"#problems\">Problems");
  // The number comes from the status, while the table below is drawn from v.problems. Raw accepts
  // only literals, so even this formatted number goes through Text.
  if (v.s.problem_count > 0) h.Text(StrFormat(" (%d)", v.s.problem_count));
  h.Raw("</a><a href=\"#folders\">Folders</a><a href=\"#activity\">Recent activity</a>"
        "<a href=\"#settings\">Settings</a><a href=\"#about\">About</a></nav>");
  flashBox(h, v, "");
  h.Raw("</header>\n");
}

// Each box hangs on its own condition, so several can show together, for instance an explanation
// for held deletions and the box with the two answers to them.
void statusSection(Html& h, const View& v) {
  h.Raw("<section id=\"status\" class=\"panel\"><h2>Status</h2>");
  flashBox(h, v, "status");
  if (v.explain) {
    const Explanation& e = *v.explain;
    h.Raw("<div").Attr("class", e.serious ? "box serious" : "box calm").Raw("><h3>").Text(e.title)
        .Raw("</h3><ul>");
    for (const std::string& step : e.steps) h.Raw("<li>").Text(step).Raw("</li>");
    h.Raw("</ul>");
    // Without this test an explanation that has no link would get an empty line with an anchor.
    if (!e.link.empty()) {
      h.Raw("<p class=\"go\">");
      outLink(h, e.link, e.link_label);
      h.Raw("</p>");
    }
    h.Raw("</div>");
  }
  if (v.paused) {
    h.Raw("<div class=\"box calm\"><h3>Syncing is paused</h3><p>Nothing is uploaded or "
          "downloaded until you resume. Changes on either side are kept and synced then.</p>"
          "</div>");
  }
  // Both answers sit in one form and differ only in the value of "do". Removing carries a
  // confirmation question; putting the items back does not.
  if (v.has_holds) {
    h.Raw("<div class=\"box holds\"><p class=\"big\">")
        .Text(Count(v.s.held_file_count, "file is", "files are") + " waiting for your answer")
        .Raw("</p><p>Nothing has been deleted yet, on either side.</p>");
    openForm(h, v, "row");
    button(h, {"Yes, remove them", "holds_remove", "",
               "Remove them from Pellix Files? They go to the Deleted files folder and can be "
               "restored for 30 days."});
    button(h, {"Put them back", "holds_keep", "primary"});
    h.Raw("</form></div>");
  }
  if (!v.transfers.empty()) {
    h.Raw("<table class=\"moving\"><thead><tr><th>Moving now</th><th>Progress</th></tr></thead>"
          "<tbody>");
    for (const TransferRow& t : v.transfers) {
      // The bar gets its length from a class, not from a style attribute: a pct of 80 writes w80,
      // so the stylesheet needs a rule for each value that can occur.
      h.Raw("<tr><td><span class=\"way\">").Text(t.way).Raw("</span> <span class=\"path\">")
          .Text(t.path)
          .Raw("</span></td><td class=\"prog\">")
          .Text(t.done)
          .Raw("<div class=\"bar\"><span")
          .Attr("class", StrFormat("w%d", t.pct))
          .Raw("></span></div></td></tr>");
    }
    h.Raw("</tbody></table>");
  }
  // Each part is optional and brings its own punctuation and spacing. The retry text starts with a
  // space and the file count ends with one, so the trim below is needed when either stands at the
  // edge; if all parts are missing, no paragraph is written.
  std::string note;
  if (!v.pending.empty()) note += v.pending + ". ";
  if (v.s.synced_files > 0) {
    note += Count(v.s.synced_files, "file is", "files are") + " in sync. ";
  }
  if (!v.last_sync.empty()) note += "Last checked at " + v.last_sync + ".";
  if (!v.s.next_retry_in.empty()) note += " Trying again in " + v.s.next_retry_in + ".";
  note = std::string(TrimSpace(note));
  if (!note.empty()) h.Raw("<p class=\"note dim\">").Text(note).Raw("</p>");

  openForm(h, v, "row");
  // Signed out, signing in is the one thing to do, so it comes first; with
  // nobody signed in there is nothing to sync or pause.
  const bool offer_sign_in = v.signed_out && !v.signing_in;
  if (offer_sign_in) button(h, {"Sign in\u2026", "sign_in", "primary"});
  // Exactly one of the sign-in and sync buttons is styled as primary: sign-in when it is offered,
  // otherwise sync, even while sync is disabled.
  button(h, {"Sync now", "sync", offer_sign_in ? "" : "primary", nullptr, !v.can_sync});
  // Pause and resume take turns in the same place, chosen by the paused flag alone.
  if (v.paused) {
    button(h, {"Resume syncing", "resume"});
  } else {
    button(h, {"Pause syncing", "pause", "", nullptr, v.signed_out});
  }
  button(h, {"Open the folder", "open_folder"});
  h.Raw("</form>");

  // This box needs a form of its own, so it can only come after the main one has been closed. Its
  // sentence goes through Text because it contains the server address.
  if (v.signing_in) {
    h.Raw("<div class=\"box calm\"><h3>Finish signing in in your browser</h3><p>")
        .Text("A browser window is waiting for you. It stays open for up to 45 minutes; if you "
              "cannot see it, look for a tab on " +
              v.info.server + ".")
        .Raw("</p>");
    openForm(h, v, "row");
    button(h, {"Stop waiting", "cancel_sign_in"});
    h.Raw("</form></div>");
  }
  h.Raw("</section>\n");
}

void problemsSection(Html& h, const View& v) {
  h.Raw("<section id=\"problems\" class=\"panel\"><h2>Problems</h2>");
  flashBox(h, v, "problems");
  // This early return has to close the section itself, as the closing tag at the end is not
  // reached.
  if (v.problems.empty()) {
    h.Raw("<p class=\"empty\">Nothing is stuck.</p></section>\n");
    return;
  }
  // Grouped by kind so that one cause shows once with all its items; each
  // group keeps the engine's order (by path).
  std::map<ProblemKind, std::vector<const status::Problem*>> groups;
  // The groups hold pointers into v.problems, which stays unchanged while the page is written.
  // Appending in list order is what keeps the engine's order within a group.
  for (const status::Problem& p : v.problems) groups[p.kind].push_back(&p);
  h.Raw("<table class=\"problems\"><thead><tr><th>Where</th><th>What</th></tr></thead>");
  for (const auto& [kind, list] : groups) {
    // Each group is a table body of its own under the one shared head.
    h.Raw("<tbody><tr class=\"group\"><th colspan=\"2\">")
        .Text(StrFormat("%s (%d)", problemGroup(kind), static_cast<int>(list.size())))
        .Raw("</th></tr>");
    for (const status::Problem* p : list) {
      h.Raw("<tr><td class=\"path\">");
      // An empty path would leave the cell blank, so fixed words stand in for it.
      if (p->path.empty()) {
        h.Raw("<em>The sync folder</em>");
      } else {
        h.Text(p->path);
      }
      h.Raw("</td><td>").Text(p->message);
      if (p->retrying) h.Raw(" <span class=\"dim\">(will try again)</span>");
      h.Raw("</td></tr>");
    }
    h.Raw("</tbody>");
  }
  h.Raw("</table></section>\n");
}

void foldersSection(Html& h, const View& v) {
  h.Raw("<section id=\"folders\" class=\"panel\"><h2>Folders to sync</h2>");
  flashBox(h, v, "folders");
  // A note takes the place of the "no folders" text, so a list that could not be had is not passed
  // off as an empty account. If there are folders as well, they are still listed below the note.
  if (!v.folders_note.empty()) {
    h.Raw("<p class=\"note\">").Text(v.folders_note).Raw("</p>");
  } else if (v.folders.empty()) {
    h.Raw("<p class=\"empty\">There are no folders on Pellix Files yet. Folders you make in the "
          "Pellix Files folder show here, and each one can then be left out of syncing.</p>");
  }
  if (!v.folders.empty()) {
    h.Raw("<p class=\"note dim\">Unticked folders are not downloaded and are never treated as "
          "deleted. A folder is only removed from this computer when everything in it is already "
          "on Pellix Files.</p><ul class=\"folders\">");
    for (const status::Folder& f : v.folders) {
      h.Raw("<li").Attr("class", f.selected ? "on" : "off").Raw(">");
      // One form per folder, because the path travels in a hidden field: in a shared form the
      // paths of all folders would be posted together, whichever button was pressed.
      openForm(h, v, "folder");
      h.Raw("<input type=\"hidden\" name=\"folder\"").Attr("value", f.path).Raw(">");
      // The tick is hidden from screen readers; the button's wording carries the same information,
      // as it offers the opposite of the current setting.
      h.Raw("<span class=\"tick\" aria-hidden=\"true\">");
      if (f.selected) h.Raw("\u2713");
      h.Raw("</span><span class=\"path\">")
          .Text(f.path)
          .Raw("</span>");
      if (f.selected) {
        button(h, {"Stop syncing", "folder_off", "small"});
      } else {
        button(h, {"Sync this folder", "folder_on", "small"});
      }
      h.Raw("</form></li>");
    }
    h.Raw("</ul>");
  }
  h.Raw("</section>\n");
}

void activitySection(Html& h, const View& v) {
  h.Raw("<section id=\"activity\" class=\"panel\"><h2>Recent activity</h2>");
  flashBox(h, v, "activity");
  // The empty case closes the section and leaves, so no bare table is written.
  if (v.activity.empty()) {
    h.Raw("<p class=\"empty\">Nothing has changed yet.</p></section>\n");
    return;
  }
  h.Raw("<table class=\"activity\"><tbody>");
  // The rows arrive as finished text and are written in the order of v.activity; nothing is sorted
  // or formatted here.
  for (const ActivityRow& a : v.activity) {
    h.Raw("<tr><td class=\"when dim\">").Text(a.when).Raw("</td><td class=\"act\">").Text(a.action)
        .Raw("</td><td class=\"path\">")
        .Text(a.path)
        .Raw("</td><td class=\"size dim\">")
        .Text(a.size)
        .Raw("</td></tr>");
  }
  h.Raw("</tbody></table></section>\n");
}

void settingsSection(Html& h, const View& v) {
  h.Raw("<section id=\"settings\" class=\"panel\"><h2>Settings</h2>");
  flashBox(h, v, "settings");
  h.Raw("<h3>The Pellix Files folder</h3>");
  // The field starts out with the current folder, so pressing the button without typing posts that
  // same path.
  openForm(h, v, "root");
  h.Raw("<input type=\"text\" name=\"path\" spellcheck=\"false\" autocomplete=\"off\" "
        "autocapitalize=\"off\" aria-label=\"The Pellix Files folder\"")
      .Attr("value", v.s.root)
      .Raw(">");
  button(h, {"Use this folder", "set_root", "",
             "Use this folder from now on? The old folder is left exactly as it is and nothing is "
             "deleted on either side."});
  h.Raw("</form><p class=\"note dim\">Type the full path. Both folders are then compared from "
        "scratch; nothing is deleted on either side.</p>");

  h.Raw("<h3>Starting with the computer</h3>");
  // Without support for the setting there is no form at all, so neither autostart action can be
  // sent from here.
  if (v.autostart_ok) {
    openForm(h, v, "row");
    if (v.autostart) {
      button(h, {"Do not start when I sign in", "autostart_off"});
    } else {
      button(h, {"Start Pellix Files when I sign in", "autostart_on"});
    }
    // No full stop is added after the location, since info.autostart brings its own: "Off. This
    // writes ~/.config/autostart/pellix-files.desktop."
    h.Raw("</form><p class=\"note dim\">")
        .Text(std::string(v.autostart ? "On." : "Off.") + " This writes " + v.info.autostart)
        .Raw("</p>");
  } else {
    h.Raw("<p class=\"note dim\">This computer has no per-user startup setting that Pellix Files "
          "can change.</p>");
  }

  h.Raw("<h3>Account</h3>");
  openForm(h, v, "row");
  // Signing in is tested first because the signed-out flag can be set at the same time; in the
  // other order the page would offer a second sign-in instead of a way to stop the waiting one.
  if (v.signing_in) {
    button(h, {"Stop waiting for the browser", "cancel_sign_in"});
  } else if (v.signed_out) {
    button(h, {"Sign in\u2026", "sign_in", "primary"});
  } else {
    std::string label = "Sign out";
    if (!v.s.account.empty()) label += " of " + v.s.account;
    // The same markup as button() writes, spelled out here with a label built at run time. A
    // change to the button markup there has to be repeated here. The account name is escaped by
    // Text.
    h.Raw("<button type=\"submit\" name=\"do\" value=\"sign_out\" "
          "data-confirm=\"Sign out? Your files stay on this computer.\">")
        .Text(label)
        .Raw("</button>");
  }
  h.Raw("</form>");

  h.Raw("<h3>Where things are</h3><table class=\"where\"><tbody>");
  // The rows point at strings inside the view and copy nothing; a further line in the table needs
  // only an entry here.
  const std::pair<const char*, const std::string*> rows[] = {
      {"Settings and sync record", &v.info.config_dir},
      {"Log", &v.info.log_path},
      {"Sign-in kept in", &v.info.token_store},
      {"Server", &v.info.server},
  };
  for (const auto& [label, value] : rows) {
    h.Raw("<tr><th>").Text(label).Raw("</th><td class=\"path\">").Text(*value).Raw("</td></tr>");
  }
  h.Raw("</tbody></table></section>\n");
}

void aboutSection(Html& h, const View& v) {
  h.Raw("<section id=\"about\" class=\"panel\"><h2>About</h2>");
  flashBox(h, v, "about");
  h.Raw("<p>")
      .Text("Pellix Files " + v.info.version);
  if (!v.s.device.empty()) h.Text(" on " + v.s.device);
  h.Raw("</p><p>");
  // A required update is tested before an available one, so with both set only the stronger
  // message shows. Both links use v.update_link, not the address in the status; if it is not a web
  // address, the label appears without a target.
  if (v.s.update_required) {
    h.Raw("This version is too old to keep syncing. ");
    outLink(h, v.update_link, "Get the new version");
  } else if (!v.s.update_available.empty()) {
    h.Text("Version " + v.s.update_available + " is available. ");
    outLink(h, v.update_link, "Get it");
  } else {
    h.Raw("<span class=\"dim\">This is the newest version Pellix Files knows about.</span>");
  }
  h.Raw("</p><p class=\"links\">");
  outLink(h, v.info.links.website, "Open the website");
  h.Raw(" \u00b7 ");
  outLink(h, v.info.links.help, "Help");
  h.Raw(" \u00b7 ");
  outLink(h, v.info.links.billing, "Your account");
  h.Raw("</p>");
  openForm(h, v, "row");
  button(h, {"Quit Pellix Files", "quit", "",
             "Quit Pellix Files? Your folder stops syncing until you start it again."});
  h.Raw("</form></section>\n");
}

}  // namespace

// Builds the document from the view alone, with the sections in the order of the navigation links.
// figures_only leaves out the style and the script, which are the two places where the nonce is
// written; the forms and their token stay.
std::string RenderPage(const View& v) {
  Html h;
  h.Raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta name=\"color-scheme\" content=\"dark light\">"
        // The forms need their origin sent so the server can check it;
        // nothing leaves this page for other sites.
        "<meta name=\"referrer\" content=\"same-origin\">"
        "<title>Pellix Files</title>");
  if (!v.figures_only) {
    // Raw takes a character array and drops its last character, the terminating null, so
    // kPageStyle and kPageScript must be declared as arrays, not pointers. Their content is
    // written unescaped.
    h.Raw("<style").Attr("nonce", v.nonce).Raw(">").Raw(kPageStyle).Raw("</style>");
  }
  h.Raw("</head>\n<body><main>");
  header(h, v);
  statusSection(h, v);
  problemsSection(h, v);
  foldersSection(h, v);
  activitySection(h, v);
  settingsSection(h, v);
  aboutSection(h, v);
  h.Raw("<footer class=\"dim\">This page is served by Pellix Files on this computer only. Closing "
        "it does not stop syncing.</footer></main>");
  if (!v.figures_only) {
    // The script stands after the sections, so their elements already exist when it runs.
    h.Raw("<script").Attr("nonce", v.nonce).Raw(">").Raw(kPageScript).Raw("</script>");
  }
  h.Raw("</body></html>\n");
  // Take moves the text out of the writer, which must not be used afterwards.
  return h.Take();
}

}  // namespace pellix::trayui::detail
