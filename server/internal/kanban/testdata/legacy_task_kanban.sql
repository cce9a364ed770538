-- A task database from before task numbers, worktrees, display flags and orchestration: tasks
-- still carry the parent-task and snapshot columns and their index. Load with
--   sqlite3 task-kanban.db ".read legacy_task_kanban.sql"
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  root_id TEXT NOT NULL,
  task_template_id TEXT NOT NULL,
  task_template_name TEXT NOT NULL,
  template_snapshot_json TEXT NOT NULL DEFAULT '{}',
  is_parent_task INTEGER NOT NULL DEFAULT 0,
  parent_task_id TEXT NOT NULL DEFAULT '',
  plan_version INTEGER NOT NULL DEFAULT 0,
  project_context TEXT NOT NULL DEFAULT '',
  current_stage_index INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  scheduler_admitted INTEGER NOT NULL DEFAULT 0,
  main_session_key TEXT NOT NULL DEFAULT '',
  worktree_root_id TEXT NOT NULL DEFAULT '',
  worktree_path TEXT NOT NULL DEFAULT '',
  labels_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_tasks_parent ON tasks(parent_task_id);
CREATE INDEX idx_tasks_status_created ON tasks(status, created_at);
CREATE TABLE stage_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  stage_index INTEGER NOT NULL,
  stage_name TEXT NOT NULL,
  role TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  session_key TEXT NOT NULL DEFAULT '',
  input TEXT NOT NULL DEFAULT '',
  rendered_prompt TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_stage_runs_task_stage ON stage_runs(task_id, stage_index, created_at);
CREATE TABLE task_events (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  stage_run_id TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX idx_task_events_task_created ON task_events(task_id, created_at);

-- Inserted out of creation order: numbering follows created_at, not the rows' order.
INSERT INTO tasks (id, root_id, task_template_id, task_template_name, template_snapshot_json,
  is_parent_task, parent_task_id, plan_version, project_context, current_stage_index, status,
  main_session_key, labels_json, created_at, updated_at)
VALUES
  ('task_c', 'proj', 'tmpl_a', 'Feature', '{"stages":[]}', 0, 'task_p', 3, 'ctx', 0, 'queued',
   '', '[]', '2025-01-02T10:00:03Z', '2025-01-02T10:00:03Z'),
  ('task_a', 'proj', 'tmpl_a', 'Feature', '{"stages":[]}', 1, '', 2, 'shared', 1, 'running',
   '1735812001-abcdefabcdef', '["ui","backend"]', '2025-01-02T10:00:01Z', '2025-01-02T11:00:00Z'),
  ('task_b', 'proj', 'tmpl_b', 'Bug', '{}', 0, 'task_a', 0, '', 0, 'success',
   '', '[]', '2025-01-02T10:00:02.5Z', '2025-01-02T10:30:00Z');
INSERT INTO stage_runs (id, task_id, stage_index, stage_name, role, status, input, created_at,
  updated_at)
VALUES ('run_a1', 'task_a', 1, 'Build', 'agent', 'running', 'make it so',
  '2025-01-02T10:05:00Z', '2025-01-02T10:05:00Z');
INSERT INTO task_events (id, task_id, stage_run_id, type, payload_json, created_at)
VALUES ('event_a1', 'task_a', 'run_a1', 'stage_started', '{"stage_index":1}',
  '2025-01-02T10:05:00Z');
