/*
 * Keeps one root's tasks as ready JSON text, so that a change encodes only its own task and joins
 * it with the kept texts of the others. Each operation on the file takes mu_ and calls LoadLocked,
 * which reads the file again unless its identity still matches the stamp of the last read or
 * write. A change then builds a list of pointers to the texts, writes it through WriteLocked and
 * alters tasks_ only after that succeeded. A journal found during a read is replayed over the
 * tasks and folded into the file before the operation goes on.
 */
#include "server/internal/scheduled/internal/task_file.h"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/fs/file.h"

namespace velnor::scheduled {

namespace {

namespace json = base::json;
using base::Unexpected;

bool CreatedBefore(base::Time a, base::Time b) { return a < b; }

// The task as stored: its computed fields left out.
Task StoredTask(const Task& t) {
  Task stored = t;
  // The zones beside these times may stay: ToJson writes one only through a time that is set.
  stored.next_run_at.reset();
  stored.next_new_session_at.reset();
  stored.running = false;
  return stored;
}

}  // namespace

TaskFile::Stored TaskFile::Encode(const Task& t) {
  // The array's writer puts every line of an element two spaces further in; no line break
  // occurs inside a JSON string, so the object's own breaks are all there is to indent.
  std::string object = json::WriteIndent(ToJson(StoredTask(t)));
  std::string text;
  text.reserve(object.size() + object.size() / 16);
  // The first line gets no indent here, since WriteLocked puts two spaces before each element. For
  // "{\n}" the loop appends "{\n" and two spaces, from becomes 2, and the last append adds "}".
  size_t from = 0;
  for (size_t nl; (nl = object.find('\n', from)) != std::string::npos; from = nl + 1) {
    text.append(object, from, nl + 1 - from);
    text += "  ";
  }
  text.append(object, from);
  return Stored{t.id, t.created_at, std::move(text)};
}

// The extra indent is only white space between JSON tokens, so the text parses as it stands. The
// computed fields come back unset.
base::Result<Task> TaskFile::Decode(const Stored& s) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(s.text));
  Task t;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &t));
  return t;
}

// Expects mu_ held. *read is filled only when the file was read anew; left empty, it tells List to
// decode the kept texts.
base::Status TaskFile::LoadLocked(const fs::RootInfo& root,
                                  std::optional<std::vector<Task>>* read) {
  // The file's identity before and after the read: a file replaced meanwhile is not kept.
  auto identify = [&](const std::string& path) -> Stamp {
    auto info = base::Lstat(path);
    if (!info || !info->is_regular) return Stamp{};
    return Stamp{info->dev, info->ino, info->size, info->mtime_ns};
  };
  auto path = root.ResolveMetaPath(kTaskFileName);
  const Stamp before = path ? identify(*path) : Stamp{};
  if (valid_ && path && *path == path_ && before.size >= 0 && before == stamp_) return {};

  // Cleared before anything can fail: after an error the next operation reads again instead of
  // using half-loaded tasks.
  valid_ = false;
  // Stays true until List is called for entries, which tells the service to register the whole
  // root again.
  unregistered_ = true;
  tasks_.clear();
  auto journal = root.ReadMetaFile(kJournalFileName);
  // A missing file or journal means no tasks or no changes. Any other error ends the operation
  // here, before a write could replace tasks that were not read.
  if (!journal && !base::IsNotExist(journal.error())) return Unexpected(journal.error());
  auto data = root.ReadMetaFile(kTaskFileName);
  if (!data && !base::IsNotExist(data.error())) return Unexpected(data.error());
  std::vector<Task> tasks;
  if (data && !base::TrimSpace(*data).empty()) {
    VELNOR_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(*data));
    if (!v.is_array()) {
      if (!v.is_null()) return Unexpected(json::TypeError(v, "", "[]scheduled.Task"));
    } else {
      for (const boost::json::value& item : v.as_array()) {
        Task t;
        VELNOR_RETURN_IF_ERROR(FromJson(item, &t));
        tasks.push_back(std::move(t));
      }
    }
  }
  if (journal) VELNOR_RETURN_IF_ERROR(Replay(*journal, &tasks));
  // Comes after the replay, which puts new tasks at the end; equal creation times keep their
  // order.
  std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    return CreatedBefore(a.created_at, b.created_at);
  });
  tasks_.reserve(tasks.size());
  for (const Task& t : tasks) tasks_.push_back(Encode(t));
  if (read != nullptr) *read = std::move(tasks);
  if (journal) return FoldJournalLocked(root);
  if (path && data) {
    const Stamp after = identify(*path);
    // On a mismatch the tasks still serve this operation, but valid_ stays false and the next one
    // reads again.
    if (after.size >= 0 && after == before) {
      valid_ = true;
      path_ = *path;
      stamp_ = after;
    }
  }
  return {};
}

// The file is written before the journal is removed; the other way round, a stop in between would
// lose the journal's changes.
base::Status TaskFile::FoldJournalLocked(const fs::RootInfo& root) {
  // Until both steps are done the next operation reads and folds again: replaying the journal
  // over a file that already holds it gives that file again, so no change may be made over a
  // journal that is still there.
  base::Status st = WriteLocked(root, AllLocked());
  if (st) {
    auto journal = root.CheckedMetaPath(kJournalFileName);
    st = journal ? base::RemoveFile(*journal) : base::Status(Unexpected(journal.error()));
    if (!st && base::IsNotExist(st.error())) st = {};
  }
  // WriteLocked may have set valid_ already; left so, the next load would match the stamp and pass
  // over the remaining journal.
  if (!st) valid_ = false;
  return st;
}

// Applies the lines in order, so the last change of an id wins: put, delete and put of one id
// leave one task, at the end of the list.
base::Status TaskFile::Replay(std::string_view journal, std::vector<Task>* tasks) {
  while (!journal.empty()) {
    const size_t end = journal.find('\n');
    // A line without its line feed was being written when the writer stopped: the change it
    // held was never reported done.
    if (end == std::string_view::npos) break;
    const std::string_view line = journal.substr(0, end);
    journal.remove_prefix(end + 1);
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;  // the same, followed by later changes
    const boost::json::object& change = v->as_object();
    if (const boost::json::value* put = change.if_contains("put")) {
      Task t;
      // Unlike a line that does not parse, a put whose value is no valid task fails the whole
      // load.
      VELNOR_RETURN_IF_ERROR(FromJson(*put, &t));
      auto it = std::find_if(tasks->begin(), tasks->end(),
                             [&](const Task& have) { return have.id == t.id; });
      if (it == tasks->end()) {
        tasks->push_back(std::move(t));
      } else {
        *it = std::move(t);
      }
    } else if (const boost::json::value* gone = change.if_contains("delete")) {
      if (!gone->is_string()) continue;
      const std::string_view id = gone->as_string();
      std::erase_if(*tasks, [&](const Task& have) { return have.id == id; });
    }
  }
  return {};
}

// The pointers lead into tasks_, so they must be used up before tasks_ is altered. The extra place
// is for the task Append adds.
std::vector<const TaskFile::Stored*> TaskFile::AllLocked() const {
  std::vector<const Stored*> order;
  order.reserve(tasks_.size() + 1);
  for (const Stored& s : tasks_) order.push_back(&s);
  return order;
}

void TaskFile::SortLocked() {
  auto less = [](const Stored& a, const Stored& b) {
    return CreatedBefore(a.created_at, b.created_at);
  };
  if (!std::is_sorted(tasks_.begin(), tasks_.end(), less)) {
    std::stable_sort(tasks_.begin(), tasks_.end(), less);
  }
}

base::Status TaskFile::WriteLocked(const fs::RootInfo& root, std::vector<const Stored*> order) {
  auto less = [](const Stored* a, const Stored* b) {
    return CreatedBefore(a->created_at, b->created_at);
  };
  if (!std::is_sorted(order.begin(), order.end(), less)) {
    std::stable_sort(order.begin(), order.end(), less);
  }
  std::string text;
  if (order.empty()) {
    text = json::WriteIndent(boost::json::array()) + "\n";
  } else {
    // Four bytes for the brackets and their line feeds, and four per task for indent, comma and
    // line feed. Two texts of 10 bytes reserve 32 and use 31, as the last has no comma.
    size_t size = 4;
    for (const Stored* s : order) size += s->text.size() + 4;
    text.reserve(size);
    text += "[\n";
    for (size_t i = 0; i < order.size(); ++i) {
      text += "  ";
      text += order[i]->text;
      text += i + 1 < order.size() ? ",\n" : "\n";
    }
    text += "]\n";
  }
  valid_ = false;  // until the file is known to hold what was written
  VELNOR_RETURN_IF_ERROR(root.WriteMetaFile(kTaskFileName, text));
  // Another writer could replace the file between the rename and this look; only a program
  // outside the service could, and its version would then be taken for this one.
  auto path = root.ResolveMetaPath(kTaskFileName);
  // The write itself succeeded, so this is no error; with valid_ false the next operation reads
  // the file.
  if (!path) return {};
  auto info = base::Lstat(*path);
  if (info && info->is_regular && info->size == static_cast<int64_t>(text.size())) {
    valid_ = true;
    path_ = *path;
    stamp_ = Stamp{info->dev, info->ino, info->size, info->mtime_ns};
  }
  return {};
}

base::Result<std::vector<Task>> TaskFile::List(const fs::RootInfo& root, bool for_entries) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<std::vector<Task>> read;
  VELNOR_RETURN_IF_ERROR(LoadLocked(root, &read));
  // Cleared under the same lock as the load, so a later read from disk sets it again and is not
  // missed.
  if (for_entries) unregistered_ = false;
  if (read) return std::move(*read);  // just read: decoded already
  std::vector<Task> tasks;
  tasks.reserve(tasks_.size());
  for (const Stored& s : tasks_) {
    VELNOR_ASSIGN_OR_RETURN(Task t, Decode(s));
    tasks.push_back(std::move(t));
  }
  return tasks;
}

base::Result<Task> TaskFile::Find(const fs::RootInfo& root, std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  VELNOR_RETURN_IF_ERROR(LoadLocked(root));
  for (const Stored& s : tasks_) {
    if (s.id == id) return Decode(s);
  }
  return Unexpected(kErrTaskNotFound);
}

base::Status TaskFile::Append(const fs::RootInfo& root, const Task& t, std::string_view step,
                              const Hook& hook) {
  std::lock_guard<std::mutex> lock(mu_);
  VELNOR_RETURN_IF_ERROR(LoadLocked(root));
  // Runs with mu_ held, between read and write, so a hook must not call back into this object: the
  // mutex is not recursive.
  if (hook) hook(step);
  Stored added = Encode(t);
  std::vector<const Stored*> order = AllLocked();
  order.push_back(&added);
  VELNOR_RETURN_IF_ERROR(WriteLocked(root, std::move(order)));
  tasks_.push_back(std::move(added));
  SortLocked();
  return {};
}

base::Result<Task> TaskFile::Change(const fs::RootInfo& root, std::string_view id,
                                    std::string_view step, const Hook& hook,
                                    const std::function<void(Task*)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  VELNOR_RETURN_IF_ERROR(LoadLocked(root));
  if (hook) hook(step);
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Stored& s) { return s.id == id; });
  if (it == tasks_.end()) return Unexpected(kErrTaskNotFound);
  VELNOR_ASSIGN_OR_RETURN(Task t, Decode(*it));
  // Works on a decoded copy, also under mu_; if the write fails, the kept text is still the old
  // one.
  change(&t);
  Stored changed = Encode(t);
  std::vector<const Stored*> order = AllLocked();
  for (const Stored*& s : order) {
    // Matched by address, so the new text takes the old one's place in the list.
    if (s == &*it) s = &changed;
  }
  VELNOR_RETURN_IF_ERROR(WriteLocked(root, std::move(order)));
  *it = std::move(changed);
  SortLocked();
  return t;
}

base::Status TaskFile::Remove(const fs::RootInfo& root, std::string_view id, std::string_view step,
                              const Hook& hook) {
  std::lock_guard<std::mutex> lock(mu_);
  VELNOR_RETURN_IF_ERROR(LoadLocked(root));
  if (hook) hook(step);
  // An unknown id is refused before anything is written.
  if (std::none_of(tasks_.begin(), tasks_.end(), [&](const Stored& s) { return s.id == id; })) {
    return Unexpected(kErrTaskNotFound);
  }
  std::vector<const Stored*> order = AllLocked();
  std::erase_if(order, [&](const Stored* s) { return s->id == id; });
  VELNOR_RETURN_IF_ERROR(WriteLocked(root, std::move(order)));
  // Only now, as the list just written pointed into tasks_.
  std::erase_if(tasks_, [&](const Stored& s) { return s.id == id; });
  return {};
}

// Asked by the service after a change: true means the tasks were read from disk since entries were
// last made from them, so replacing one entry is not enough.
bool TaskFile::Unregistered() {
  std::lock_guard<std::mutex> lock(mu_);
  return unregistered_;
}

}  // namespace velnor::scheduled
