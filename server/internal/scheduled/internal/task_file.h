// A root's task file, "scheduled-agent-tasks.json": a JSON array of the root's tasks in order of
// creation, indented by two spaces, replaced whole and atomically at every change. What keeps a
// change cheap at any count lives between changes: each task's text as it stands in the file,
// so that a change encodes only the task it touches and writes the kept texts joined, and the
// identity of the file last read or written, so that a file someone else replaced or edited is
// read again.
//
// Earlier builds sent the changes of a large file to a journal beside it,
// "scheduled-agent-tasks.journal" (one line per change, {"put": task} or {"delete": id}). A
// reading that finds one replays it over the file, writes the file whole and removes the
// journal, so that the file alone holds the tasks from then on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/fs/root.h"
#include "server/internal/scheduled/scheduled.h"

namespace velnor::scheduled {

inline constexpr std::string_view kTaskFileName = "scheduled-agent-tasks.json";
// Left by earlier builds; folded into the file when found.
inline constexpr std::string_view kJournalFileName = "scheduled-agent-tasks.journal";

// One task file; every operation holds its lock from the read to the write. The root record is
// passed to each operation: it locates the file, as the registry's current record says.
class TaskFile {
 public:
  // Called by every change between its read and its write, with the change's step.
  using Hook = std::function<void(std::string_view step)>;

  // The tasks in file order (oldest first; the order of equal times kept). With for_entries the
  // caller registers them all in the scheduler: the file counts as registered from then on.
  base::Result<std::vector<Task>> List(const fs::RootInfo& root, bool for_entries = false);
  // The first task with exactly this id; kErrTaskNotFound.
  base::Result<Task> Find(const fs::RootInfo& root, std::string_view id);
  // Appends t (its computed fields left out) and writes the file.
  base::Status Append(const fs::RootInfo& root, const Task& t, std::string_view step,
                      const Hook& hook);
  // Lets change edit the first task with this id, writes the file and returns the task as
  // written; kErrTaskNotFound leaves the file untouched.
  base::Result<Task> Change(const fs::RootInfo& root, std::string_view id, std::string_view step,
                            const Hook& hook, const std::function<void(Task*)>& change);
  // Removes every task with this id and writes the file; kErrTaskNotFound, and the file
  // untouched, when none has it.
  base::Status Remove(const fs::RootInfo& root, std::string_view id, std::string_view step,
                      const Hook& hook);
  // Whether the file was read from disk (first read, or changed by someone else) since its
  // tasks were last listed for the scheduler: a change of one task then has to register the
  // whole file again.
  bool Unregistered();

 private:
  struct Stored {
    std::string id;
    base::Time created_at;
    std::string text;  // the object as it stands in the array, without its first indent
  };
  // What tells one file from another and a file from its edited self.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stored Encode(const Task& t);
  static base::Result<Task> Decode(const Stored& s);
  // The file's tasks in tasks_, read again unless the file is the one they came from; a read
  // also gives them decoded in *read when read is not null. A journal found beside the file is
  // folded into it.
  base::Status LoadLocked(const fs::RootInfo& root,
                          std::optional<std::vector<Task>>* read = nullptr);
  // Writes these tasks, sorted by creation time first when they are not. On success the
  // caller makes tasks_ the same list.
  base::Status WriteLocked(const fs::RootInfo& root, std::vector<const Stored*> order);
  // Writes the file from tasks_ (the file with the journal replayed over it) and removes the
  // journal; either failure leaves the journal for the next reading.
  base::Status FoldJournalLocked(const fs::RootInfo& root);
  // The journal's lines applied to tasks, in order.
  static base::Status Replay(std::string_view journal, std::vector<Task>* tasks);
  std::vector<const Stored*> AllLocked() const;
  // Sorts tasks_ as WriteLocked sorted what it wrote.
  void SortLocked();

  std::mutex mu_;  // held by each operation from its read to its write; guards the members
  bool valid_ = false;
  std::string path_;  // the file tasks_ came from
  Stamp stamp_;
  std::vector<Stored> tasks_;
  bool unregistered_ = true;
};

}  // namespace velnor::scheduled
