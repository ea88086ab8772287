// The tree and item actions: sync_tree, folders, renames, moves, deletes and
// the trash.
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/mutex.h"
#include "base/text.h"
#include "names.h"
#include "service_internal.h"


namespace pellix::localserver {

namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Tree actions

Reply Service::SyncTree(const Caller& c, const Params& p) {
  // The answer is written as text straight into r.raw instead of through a Json object. The
  // fingerprint and the rows are read under one hold of mu_, so a client that stores the
  // fingerprint has the tree that belongs to it.
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string fp = fingerprint(c.ws);
  int64_t trash = trashId(c.ws);
  std::string known(TrimSpace(param(p, "known")));
  Reply r;
  std::string& out = r.raw;
  out.reserve(256);
  out += "{\"success\":true,\"workspace_id\":" + std::to_string(c.ws) + ",\"fingerprint\":";
  appendJsonString(out, fp);
  out += ",\"server_time\":" + std::to_string(nowSec());
  out += ",\"trash_id\":\"" + std::to_string(trash) + "\"";
  // A client that sends back the current fingerprint gets the short answer and no item query runs.
  // An empty known value never counts as a match, so a first sync receives the whole list.
  if (!known.empty() && known == fp) {
    out += ",\"unchanged\":true}";
    return r;
  }
  bool with_trash = param(p, "include_trash") == "1" || param(p, "include_trash") == "true";
  out += ",\"unchanged\":false,\"items\":[";
  Stmt q(db_,
         with_trash ? "SELECT id, parent, type, name, size, mtime_ms, sha, created FROM items "
                      "WHERE ws=? ORDER BY id"
                    : "SELECT id, parent, type, name, size, mtime_ms, sha, created FROM items "
                      "NOT INDEXED WHERE ws=? AND in_trash=0 ORDER BY id");
  q.Bind(1, c.ws);
  bool first = true;
  // The longest int64_t value, -9223372036854775808, takes 20 characters, so 24 bytes are enough
  // and the result of to_chars needs no error test.
  auto num = [&out](int64_t v, bool quoted) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    if (quoted) out += '"';
    out.append(buf, res.ptr);
    if (quoted) out += '"';
  };
  while (q.Step()) {
    int64_t id = q.Int(0), parent = q.Int(1);
    // The form of the whole row follows the item's own id, in line with idJson. Item 7 in folder 4
    // is sent as "7","4" and item 8 in the same folder as 8,4, so the parent's form says nothing
    // about the parent's own id.
    bool as_text = id % 2 == 1;
    if (!first) out += ',';
    first = false;
    out += '[';
    num(id, as_text);
    out += ',';
    // The top level also has two forms: an empty string in a row with an odd id, null in a row
    // with an even one.
    if (parent == 0) {
      out += as_text ? "\"\"" : "null";
    } else {
      num(parent, as_text);
    }
    bool dir = q.View(2) == "d";
    out += dir ? ",\"d\"," : ",\"f\",";
    appendJsonString(out, q.View(3));
    // Folders whose id is divisible by 4 end after the name: folder 8 has four fields, while
    // folder 6 and file 8 have all eight. A client has to accept both lengths.
    if (dir && id % 4 == 0) {
      out += ']';  // the short form: optional fields left out
      continue;
    }
    out += ',';
    num(q.Int(4), as_text);
    out += ',';
    // The times are plain numbers in every full row; just the ids and the size change form with
    // the id.
    num(q.Int(5), false);
    out += ",\"";
    out += q.View(6);
    out += "\",";
    num(q.Int(7), false);
    out += ']';
  }
  out += "]}";
  return r;
}

Reply Service::CreateFolder(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  std::string name = param(p, "name");
  if (auto bad = checkName(name, 0, true)) return *bad;
  int64_t parent = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &parent)) return *bad;
  // The last argument is the id to leave out of the search. It is 0 here because the new folder
  // has no id yet.
  if (auto other = childByKey(c.ws, parent, NameKey(name), 0)) {
    if (other->type == 'd' && other->id != trashId(c.ws)) {
      // A repeated create (an answer lost on the way) finds its own folder.
      return Reply::Ok({{"id", idJson(other->id)}, {"existing", true}});
    }
    // Reached when the name belongs to a file or to the trash folder. Neither may be handed back
    // as the folder that was asked for.
    return Reply::Fail(400, "name_taken", "an item with that name already exists");
  }
  Item it;
  it.ws = c.ws;
  it.parent = parent;
  it.type = 'd';
  it.name = name;
  it.mtime_ms = nowMs();
  it.created = nowSec();
  int64_t id = insertItem(it);
  if (id == 0) return Reply::Fail(500, "internal", "could not create the folder");
  bump(c.ws);
  return Reply::Ok({{"id", idJson(id)}});
}

Reply Service::Rename(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  auto id = ParseId(param(p, "id"));
  std::optional<Item> it = id ? item(*id) : std::nullopt;
  if (!it || it->ws != c.ws) return Reply::Fail(404, "not_found", "the item does not exist");
  if (it->id == trashId(c.ws)) {
    return Reply::Fail(400, "trash_folder", "the trash folder cannot be renamed");
  }
  std::string name = param(p, "name");
  // An unchanged name succeeds without a bump, so a repeated rename does not alter the workspace's
  // fingerprint needlessly.
  if (name == it->name) return Reply::Ok();
  if (auto bad = checkName(name, it->size, it->type == 'd')) return *bad;
  // The item itself is left out of the search, so a new name with the same key as the old one does
  // not collide with its own row.
  if (childByKey(c.ws, it->parent, NameKey(name), it->id)) {
    return Reply::Fail(400, "name_taken", "an item with that name already exists");
  }
  // name and fold have to change together: name collisions are looked up by fold, and a stale
  // value would hide this item or block a free name.
  Stmt q(db_, "UPDATE items SET name=?, fold=? WHERE id=?");
  (void)q.Bind(1, name).Bind(2, NameKey(name)).Bind(3, it->id).Run();
  bump(c.ws);
  return Reply::Ok();
}

// The first loop checks each id and collects the moves, and the second applies them in one
// transaction. An id that fails a check therefore ends the call before anything has been written.
Reply Service::Paste(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  if (param(p, "operation") != "move") {
    return Reply::Fail(400, "bad_operation", "only the move operation is supported");
  }
  auto ids = parseIds(param(p, "ids"));
  if (!ids.ok()) return Reply::Fail(400, "bad_ids", ids.error().Text());
  int64_t target = 0;
  if (auto bad = parentFolder(c.ws, param(p, "parent_id"), &target)) return *bad;
  int64_t trash = trashId(c.ws);
  std::vector<Item> moves;
  for (const IdArg& arg : *ids) {
    auto it = arg.id > 0 ? item(arg.id) : std::nullopt;
    if (!it || it->ws != c.ws) return Reply::Fail(404, "not_found", "the item does not exist");
    if (it->id == trash) return Reply::Fail(400, "trash_folder", "the trash folder cannot be moved");
    if (it->parent == target) continue;  // already there: a repeated move
    // A folder cannot go below itself.
    for (int64_t up = target; up != 0;) {
      if (up == it->id) return Reply::Fail(400, "cycle", "a folder cannot be moved into itself");
      auto u = item(up);
      up = u ? u->parent : 0;
    }
    if (childByKey(c.ws, target, NameKey(it->name), it->id)) {
      return Reply::Fail(400, "name_taken", "an item with that name already exists there");
    }
    moves.push_back(*it);
  }
  // When each id was already in place there is nothing to write, and the call succeeds without a
  // bump.
  if (moves.empty()) return Reply::Ok();
  Tx tx(db_);
  for (const Item& it : moves) {
    // A move is also how an item leaves the trash, so its trash time is cleared here. The next
    // statement clears in_trash on the item and everything below it, because the flag is kept on
    // each row and not worked out from the parents.
    Stmt q(db_, "UPDATE items SET parent=?, trashed_at=0 WHERE id=?");
    (void)q.Bind(1, target).Bind(2, it.id).Run();
    Stmt t(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) UPDATE items SET in_trash=0 WHERE id IN sub");
    (void)t.Bind(1, it.id).Run();
  }
  bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok();
}

// Ids that cannot be used are reported as missing rather than failing the call, and both lists
// carry the text the caller sent, so a client can match the answers to its own ids.
Reply Service::SyncDelete(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  auto ids = parseIds(param(p, "ids"));
  if (!ids.ok()) return Reply::Fail(400, "bad_ids", ids.error().Text());
  // 500 ids are accepted and 501 are refused, before the transaction starts.
  if (ids->size() > kMaxDeleteIds) return Reply::Fail(400, "too_many_ids", "too many ids in one call");
  int64_t trash = trashId(c.ws);
  Json deleted = Json::array(), missing = Json::array();
  Tx tx(db_);
  bool changed = false;
  for (const IdArg& arg : *ids) {
    auto it = arg.id > 0 ? item(arg.id) : std::nullopt;
    if (!it || it->ws != c.ws) {
      missing.push_back(arg.text);
      continue;
    }
    if (it->id == trash) {
      // This leaves the function before Commit, and the moves made earlier in the loop are not
      // reported as deleted.
      return Reply::Fail(400, "trash_folder", "the trash folder cannot be deleted");
    }
    // An item already in the trash counts as deleted without being touched, which makes a repeated
    // call harmless. With the ids of a folder and then its child, the folder's move has already
    // marked the child, so the child stays in its folder.
    if (!inTrash(*it)) {
      // The name can change on the way into the trash, so the key is computed from the name that
      // freeName returned, not from the old one.
      std::string name = freeName(c.ws, trash, it->name, it->id);
      Stmt q(db_, "UPDATE items SET parent=?, name=?, fold=?, trashed_at=? WHERE id=?");
      (void)q.Bind(1, trash).Bind(2, name).Bind(3, NameKey(name)).Bind(4, nowMs()).Bind(5, it->id)
          .Run();
      Stmt t(db_,
             "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
             "items.parent=sub.id) UPDATE items SET in_trash=1 WHERE id IN sub");
      (void)t.Bind(1, it->id).Run();
      changed = true;
    }
    deleted.push_back(arg.text);
  }
  if (changed) bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok({{"deleted", deleted}, {"missing", missing}});
}

// Deletes whole top-level trash entries, oldest first, until at least the wanted number of bytes
// is freed. If the trash holds less, all of it goes and the smaller sum is reported.
Reply Service::SyncTrashFree(const Caller& c, const Params& p) {
  MutexLock l(mu_);
  if (c.ws == 0) return Reply::Fail(403, "forbidden", "no workspace is selected");
  auto want = parseInt(param(p, "bytes"));
  if (!want || *want < 0) return Reply::Fail(400, "bad_bytes", "bytes must be a whole number");
  int64_t trash = trashId(c.ws);
  // The ids are collected first and the query is closed before the loop, so purge does not delete
  // rows from under an open read.
  std::vector<int64_t> order;
  {
    Stmt q(db_, sql::kChildrenOldestFirst);
    q.Bind(1, trash);
    while (q.Step()) order.push_back(q.Int(0));
  }
  int64_t freed = 0;
  Tx tx(db_);
  bool changed = false;
  for (int64_t id : order) {
    // Tested before each entry, so a wish of 0 bytes removes nothing. With a wish of 100 and
    // entries of 60, 70 and 30 bytes, the first two go, 130 is reported and the third stays.
    if (freed >= *want) break;
    Stmt s(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT items.id FROM items JOIN sub ON "
           "items.parent=sub.id) SELECT COALESCE(SUM(size),0) FROM items WHERE id IN sub AND "
           "type='f'");
    s.Bind(1, id);
    // The size has to be read before purge, while the rows are still there. An entry without
    // files, such as an empty folder, counts as 0.
    int64_t size = s.Step() ? s.Int(0) : 0;
    purge(id);
    freed += size;
    changed = true;
  }
  if (changed) bump(c.ws);
  if (Error e = tx.Commit(); !e.ok()) return Reply::Fail(500, "internal", e.Text());
  return Reply::Ok({{"freed", freed}});
}

}  // namespace pellix::localserver
