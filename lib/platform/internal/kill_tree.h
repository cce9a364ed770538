// What KillTree lets its tests reach.
#pragma once

namespace velnor::platform::internal {

// Test hook: called by KillTree once the tree is stopped and before it is killed (null: none).
void SetKillTreePauseForTest(void (*pause)());

}  // namespace velnor::platform::internal
