// The orchestration guide that "velnor -orchestration" prints: how a parent conversation and
// its task conversations use the task board through this command line.
#include "cli/internal/tasks.h"

namespace velnor::cli {
namespace {

// Holds the whole guide as one raw string, which OrchestrationGuide hands out unchanged. Quotes
// and backslashes stand for themselves, so the \n in a JSON example stays two characters, and only
// the closing delimiter ends the text. GuideCommands reads commands from it: lines starting with
// "velnor " inside a block opened by exactly ```bash, and inline code starting that way, which
// must close on its own line. ShellWords then splits them and expects each $NAME in its map.
// Quotes matter: -task '#12' -context yields -task, #12, -context, whereas a bare #12 would end
// the words at -task.
constexpr std::string_view kGuide = R"GUIDE(# Velnor 任务与会话编排指南

本指南写给在 Velnor 中工作的编码智能体。编排由两类会话配合完成：**父会话**（与用户对话、创建任务组、拆分与验收）和**任务会话**（执行单个任务、汇报与交付）。下面的命令都通过本机正在运行的 Velnor 服务完成，每条命令就是一次 HTTP 请求，服务的回复原样打印到标准输出；失败时错误写到标准错误，退出码为 1。

## 1. 父会话的工作流程

1. 确认用户的目标，并先查看已有的任务组、任务、模板和智能体，避免重复创建。
2. 创建一个关联到当前会话的任务组，把共享背景（目标、约束、代码约定、集成方式）写进 `project_context`。
3. 把工作拆成若干任务：写清依赖、输入、验收标准，以及分支与集成策略；每个任务都必须指定 `task_template_id`。
4. 发布计划。第一次发布需要用户在浏览器里确认，确认之前任务不会开始执行。
5. 任务执行期间，回应任务的汇报，或用 `to-task` 发送新的要求；自己无法决定时，先询问用户。
6. 所有任务都交付后，做整体验收：需要修正时用 `to-task` 发给相应任务，并判断上游的改动会影响哪些下游任务。
7. 最后完成（complete）任务组。

## 2. 任务会话的工作流程

1. 阅读任务输入、模板要求、共享背景（`-context`）和上游依赖的结果。
2. 执行并自行验证。
3. 需要父会话回答时，用 `from-task` 汇报，然后结束本轮，等待回复。
4. 当前阶段完成时，用 `from-task` 并带上 `"completed": true` 交付，同时附上证据（测试结果、改动的文件、提交）。
5. 收到新消息后继续工作：修复、重新验证，然后再次交付。

## 3. 命令行用法

会话的第一条提示词末尾带有一行上下文，形如：

```text
Velnor context: root_id=<root-id> session_key=<session-key> task_id=<task-id>
```

从中取出项目的 root id 和当前会话的 session key（任务会话还有 task id），在 shell 里设置好变量，下文的命令即可原样执行：

```bash
ROOT_ID='<root-id>'; SESSION_KEY='<session-key>'; TASK_ID='<task-id>'; GROUP_ID='<group-id>'
```

- 第一个位置参数是 root id，可以写在参数的最前面：`velnor "$ROOT_ID" -tasks`。
- 服务地址默认是 `127.0.0.1:7331`。服务运行在其他端口时，仍需加 `-addr 127.0.0.1:<端口>`。
- 是否使用 HTTPS 会按地址自动判断；显式的 `-tls` 参数或启动配置文件中的 `tls` 优先。
- 从旧版本升级后，请先重启一次服务（`velnor -restart`），以便服务记录它的 TLS 状态。
- 本指南本身不需要服务：`velnor -orchestration`。

## 4. 发现与查询

```bash
velnor "$ROOT_ID" -task-groups
velnor "$ROOT_ID" -tasks
velnor "$ROOT_ID" -tasks -cursor 21
velnor -agents
velnor -task-templates
velnor "$ROOT_ID" -task-group "$GROUP_ID"
velnor "$ROOT_ID" -task-group "$GROUP_ID" -status
velnor "$ROOT_ID" -task-group "$GROUP_ID" -context
velnor "$ROOT_ID" -task-group "$GROUP_ID" -messages
velnor "$ROOT_ID" -task "$TASK_ID"
velnor "$ROOT_ID" -task 12 -status
velnor "$ROOT_ID" -task '#12' -context
velnor "$ROOT_ID" -task "$TASK_ID" -result
velnor "$ROOT_ID" -task "$TASK_ID" -messages
```

- `-task` 接受任务 id（`task_` 加 16 位十六进制数）、项目内的任务编号，或 `#` 加编号；在 shell 中 `#12` 必须加引号，否则 `#` 之后会被当作注释。
- JSON 字段 `group_id` 和 `depends_on` 只接受真实 id，绝不接受编号。
- 任务列表也包含属于任务组的任务；`-task-groups` 的结果里，按 `session_key` 找到属于当前会话的任务组。
- 列表按创建时间从新到旧排列，每页最多 20 条。`next_cursor` 是本页最后一个任务的 `task_number`，最后一页时为空字符串；把它作为下一次的 `-cursor` 继续翻页。`-cursor` 指向不存在的任务时会报错，此时去掉 `-cursor` 从头开始。
- 一个会话可以拥有多个互相独立的任务组；依赖只能连接同一个任务组里的任务。

| 时机 | 查询 |
|---|---|
| 开始规划之前 | `-task-groups`、`-tasks`、`-task-templates`、`-agents` |
| 发布之前、修改计划之前 | `-task-group <group-id>`（图，含最新 `plan_version`） |
| 共享背景 | `-task-group <group-id> -context` 或 `-task <task-id> -context` |
| 等待汇报时 | `-task-group <group-id> -messages` |
| 单个任务的进度 | `-task <task-id> -status` |
| 上游结果 | `-task <task-id> -result` |
| 任务收发的消息 | `-task <task-id> -messages` |

## 5. JSON 输入

- 请求体是标准输入上的一个 JSON 对象，可以用 heredoc（`<<'JSON'`）、管道或文件重定向（`< request.json`）提供。
- 查询类命令不读取标准输入。
- 创建、更新和交付类命令必须提供请求体；`-publish`、`-pause`、`-resume` 可以省略（等同于空对象）。
- 省略的字段表示不修改；空字符串、`false` 或空列表则是明确给出的值。
- `root_id` 总是取自命令行的第一个参数，输入里的 `root_id` 会被覆盖。
- 命令不会删除你使用的临时文件，用完请自行清理。

## 6. 从普通会话创建任务组

```bash
velnor "$ROOT_ID" -task-group-create <<'JSON'
{"session_key": "<session-key>", "title": "登录页改版", "project_context": "目标、约束、代码约定与集成方式"}
JSON
```

- `session_key` 必须是本项目中已经存在的普通聊天会话（通常就是当前会话）；`title` 是标题；`project_context` 可选。
- 回复中的 `id` 就是任务组 id（`group_` 开头）。
- 已完成的任务组可以继续添加任务，并重新变为活动状态，已有结果保留；新任务仍需发布，但不再需要第二次首次确认。已取消的任务组不能再添加任务。

## 7. 必须选择模板

创建任何任务之前，先列出模板，并为每个新任务指定 `task_template_id`：

```bash
velnor -task-templates
```

模板决定任务经过哪些阶段（用户阶段、智能体阶段）以及默认使用的智能体和模型。

## 8. 创建任务

```bash
velnor "$ROOT_ID" -task-create <<'JSON'
{"group_id": "<group-id>", "task_template_id": "<template-id>", "input": "目标：……\n范围与约束：……\n资料：……\n交付物：……\n验收：……", "create_worktree": true, "worktree_branch_mode": "new"}
JSON
```

- `group_id`：所属任务组；独立任务省略此字段。
- `task_template_id`：必填。
- `input`：第一阶段的输入。
- `agent`、`model`：可选，省略时使用模板中的设置。
- `create_worktree`：是否为任务创建独立工作树。关闭它不会删除已经存在的工作树。
- `worktree_branch_mode`："new" 创建新分支（省略 `worktree_branch` 时自动命名）；"existing" 使用已有分支，必须同时给出 `worktree_branch`。
- `depends_on`：上游任务的 id 列表。
- 集成与合并由父会话决定，分支永远不会被自动合并。

`input` 写成纯文本，依次说明：目标；范围与约束；需要参考的资料或上游任务的 id；交付物；验收标准。更新任务时 `input` 会整体替换，请提交完整的新文本。

## 9. 依赖关系

上游任务的 id（`task.id`）可以从以下位置取得：

- 创建任务的回复；
- 任务列表的 `items`（根据 `group_id`、`task_number`、`input_summary` 找到对应任务）；
- 任务组图中的 `tasks[].task.id`。

`depends_on` 只能填写同一任务组中任务的真实 id。

## 10. 原子批量创建

用 `-task-group` 加 `-plan` 一次创建多个互相依赖的任务：

```bash
velnor "$ROOT_ID" -task-group "$GROUP_ID" -plan <<'JSON'
{"tasks": [
  {"ref": "api", "task_template_id": "<template-id>", "input": "实现登录接口……"},
  {"ref": "ui", "task_template_id": "<template-id>", "input": "实现登录页面……", "depends_on": ["api"]}
]}
JSON
```

- 一次 1 到 100 个任务，每个都要有 `ref`、`task_template_id`、`input`；`depends_on` 填写 `ref`。
- `ref` 只在本次请求内有效，可以指向后面才出现的任务；回复中返回真实的 id。
- 任何一个任务出错，整批回滚；有环的依赖会被拒绝。
- `plan` 只会添加任务，不会替换任务组已有的图。

## 11. 更新任务

```bash
velnor "$ROOT_ID" -task "$TASK_ID" -update <<'JSON'
{"input": "完整的新输入……", "depends_on": ["<task-id>"]}
JSON
velnor "$ROOT_ID" -task "$TASK_ID" -delete
```

- 可更新的字段：`input`、`depends_on`、`agent`、`model`、`create_worktree`、`worktree_branch_mode`、`worktree_branch`。
- 执行设置与依赖只能在首次执行之前修改（或在准备失败之后）。
- 更新一个已发布但尚未执行的任务，会把它撤出调度，直到计划再次发布。
- `-delete` 只能删除从未执行、未发布、没有工作树、且没有被其他任务依赖的任务。

## 12. 发布

先从任务组图中读出最新的 `plan_version`，再发布：

```bash
velnor "$ROOT_ID" -task-group "$GROUP_ID"
velnor "$ROOT_ID" -task-group "$GROUP_ID" -publish <<'JSON'
{"plan_version": 3}
JSON
```

第一次发布需要用户在浏览器中确认计划，确认之后任务才开始调度；之后的发布不再需要确认。

## 13. 给聊天会话发消息

```bash
velnor "$ROOT_ID" -to-session "$SESSION_KEY" <<'JSON'
{"message": "请根据最新的接口文档更新客户端。"}
JSON
```

- 目标必须是已经存在且打开的聊天会话；它保留自己的智能体、模型、计划模式和工作树。
- 会话忙时消息会排队；回复包含 `request_id`、`session_key`、`queued`，不会等待模型回答。
- 以 "/plan" 开头的消息与在输入框中一样生效。
- 会话不存在时报错；不需要任何任务或任务组的关联。
- 对应的 HTTP 形式是 POST /api/sessions/{key}/messages，请求体带 `root_id` 和 `message`，状态码 202。

## 14. 向父会话汇报

```bash
velnor "$ROOT_ID" -from-task "$TASK_ID" <<'JSON'
{"message": "接口字段有两种方案，请确认使用哪一种：……"}
JSON
```

- 由属于任务组的任务发给其任务组的父会话；任务 id 是任务执行提示词中的 `task_id`。
- 消息会自动送达：父会话空闲时处理，忙时等待；处理失败时消息保留，并记录失败原因。
- `-messages` 查询只用于查看，永远不会确认或消费消息。

## 15. 给任务发消息

```bash
velnor "$ROOT_ID" -to-task "$TASK_ID" <<'JSON'
{"message": "请改用方案 B，并补充单元测试。"}
JSON
velnor "$ROOT_ID" -to-task '#12' < message.json
```

- 按任务 id 或编号发给普通任务或任务组中的任务，不要使用消息事件的 id。
- 消息保存在任务的收件箱中：任务空闲时继续该任务的会话，运行中则排队；不受任务并发数限制。
- 普通任务使用其当前智能体阶段最近一次运行的会话；处于用户阶段时，使用之前最近的智能体阶段的会话；否则使用任务的主会话。不会新建会话，也不会改变完成状态或阶段。
- 在会话存在之前，消息一直保留；发消息永远不会启动任务。
- 已取消的任务和已结束的任务组会拒绝消息。

## 16. 交付

```bash
velnor "$ROOT_ID" -from-task "$TASK_ID" <<'JSON'
{"message": "登录接口已完成。", "completed": true}
JSON
```

- `"completed": true` 结束当前阶段，任务按模板进入下一阶段；最后一个阶段交付后任务完成。
- 父会话不会因为每个任务的交付而被唤醒；直接下游的任务会收到上游的结果。
- 全部任务完成后，会触发整体验收，通知父会话。

## 17. 修正与整体验收

- 需要修正时，用 `to-task` 发给选定的任务；下游任务永远不会被自动标记为返工，是否需要由父会话判断并通知。
- 验收通过后，用最新的 `plan_version` 和验收结论完成任务组：

```bash
velnor "$ROOT_ID" -task-group "$GROUP_ID" -complete <<'JSON'
{"plan_version": 3, "message": "全部通过：接口与页面均已验证。"}
JSON
```

## 18. 操作速查表

任务操作：

| 操作 | 命令 | 标准输入 |
|---|---|---|
| 查看状态 | `velnor "$ROOT_ID" -task "$TASK_ID"` | 不读取 |
| 进入下一阶段 | `velnor "$ROOT_ID" -task "$TASK_ID" -next` | 可省略 |
| 回到上一阶段 | `velnor "$ROOT_ID" -task "$TASK_ID" -prev` | 可省略 |
| 取消 | `velnor "$ROOT_ID" -task "$TASK_ID" -cancel` | 必须，`message` 为原因 |
| 删除 | `velnor "$ROOT_ID" -task "$TASK_ID" -delete` | 不读取 |

任务组操作：

| 操作 | 命令 | 标准输入 |
|---|---|---|
| 暂停 | `velnor "$ROOT_ID" -task-group "$GROUP_ID" -pause` | 可省略 |
| 恢复 | `velnor "$ROOT_ID" -task-group "$GROUP_ID" -resume` | 可省略 |
| 取消 | `velnor "$ROOT_ID" -task-group "$GROUP_ID" -cancel` | 必须，`message` 为原因 |
| 完成 | `velnor "$ROOT_ID" -task-group "$GROUP_ID" -complete` | 必须，`plan_version` 与 `message` |

```bash
velnor "$ROOT_ID" -task "$TASK_ID" -next
velnor "$ROOT_ID" -task "$TASK_ID" -cancel <<'JSON'
{"message": "需求已取消"}
JSON
velnor "$ROOT_ID" -task-group "$GROUP_ID" -pause
velnor "$ROOT_ID" -task-group "$GROUP_ID" -resume
velnor "$ROOT_ID" -task-group "$GROUP_ID" -cancel <<'JSON'
{"message": "方向调整，停止全部任务"}
JSON
```
)GUIDE";

}  // namespace

// Returns a view of the constant itself, with no copy, so it stays valid for the life of the
// program and the caller frees nothing. It takes no environment or address and cannot fail, so the
// guide can be shown while no service runs. The view's length was found by scanning to the first
// zero byte, so a zero byte put into the text would cut the guide short there. That length counts
// bytes, not characters, which matters for the Chinese text: cutting the view at an arbitrary
// offset can split a character.
std::string_view OrchestrationGuide() { return kGuide; }

}  // namespace velnor::cli
