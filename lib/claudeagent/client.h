// One connection to one Claude Code program: the client owns the transport and the control
// protocol, pumps the program's output (control frames to the protocol, everything else to
// its stream), keeps what the program reported at initialize, and closes everything again.
// A Stream sends user messages, yields the program's messages and switches model and
// permission mode or interrupts the running turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/claudeagent/messages.h"
#include "lib/claudeagent/options.h"
#include "lib/claudeagent/skills.h"
#include "lib/claudeagent/transport.h"

namespace velnor::claudeagent {

struct ModelInfo {
  std::string value;
  std::string display_name;  // "displayName"
  std::string description;
};

struct AccountInfo {
  std::string email;
  std::string organization;
  std::string subscription_type;  // "subscriptionType"
  std::string token_source;       // "tokenSource"
  std::string api_key_source;     // "apiKeySource"
  std::string api_provider;       // "apiProvider"; not read from the answer
};

// What the program reported in its answer to initialize.
struct InitializationInfo {
  std::vector<SlashCommand> commands;
  std::vector<ModelInfo> models;
  std::optional<AccountInfo> account;
  std::vector<std::string> available_output_styles;
  std::string output_style;
  std::optional<int64_t> pid;
};

// Reads the initialize answer's "response" object; keys of the wrong kind count as absent.
InitializationInfo ParseInitializationInfo(const std::optional<SDKControlResponse>& answer);

class Protocol;
class Stream;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the program and runs the handshake; nothing when already connected.
  base::Status Connect(const base::Context& ctx);
  // A stream over this client, connecting first when needed. ctx must last as long as the
  // conversation: the stream's send loop and message sequences end with it. The client must
  // outlive the stream.
  base::Result<std::unique_ptr<claudeagent::Stream>> Stream(const base::Context& ctx);
  // Ends the program, the pump and the protocol; pending control requests fail with
  // "transport is closed". Nothing when not connected. Never call it from a callback.
  base::Status Close();

  // The child's process id; 0 without a transport or when it cannot name one.
  int64_t ProcessID() const;
  claudeagent::InitializationInfo InitializationInfo() const;
  std::vector<ModelInfo> SupportedModelsFromInit() const;
  // The skills found when the client was made.
  const std::vector<Skill>& skills() const { return skills_; }
  const Options& options() const { return options_; }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> options);
  friend class claudeagent::Stream;
  explicit Client(Options options) : options_(std::move(options)) {}
  void Pump(std::shared_ptr<Transport> transport, std::shared_ptr<Protocol> protocol,
            std::shared_ptr<base::Chan<MessagePtr>> out, base::Context ctx);
  std::shared_ptr<Protocol> protocol() const;
  std::shared_ptr<Transport> transport() const;

  Options options_;
  std::vector<Skill> skills_;
  mutable std::mutex mu_;  // guards everything below and the connect and close sequences
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Protocol> protocol_;
  std::atomic<bool> connected_{false};
  claudeagent::InitializationInfo init_info_;
  std::shared_ptr<base::Chan<MessagePtr>> msg_ch_;
  base::CancelFunc msg_cancel_;
  std::jthread pump_;
};

// DefaultOptions, then each option in order, then ValidateOptions; loads the skills when they
// are enabled (a loading failure is ignored). Starts nothing.
base::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> options = {});

class Stream {
 public:
  // Closes the stream and joins its send loops.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues one user message (at most 4 wait); returns once it is queued, before it is
  // written. "transport is closed" after Close. A message with a uuid has the program report
  // its progress under that uuid (CommandLifecycleMessage).
  base::Status Send(const base::Context& ctx, std::string text, std::string uuid = "");
  // Starts a send loop, then hands each of the program's messages to consume until it
  // returns false, the output ends, the stream's context ends or the stream is closed.
  void Messages(const std::function<bool(const MessagePtr&)>& consume);
  base::Status SetModel(const base::Context& ctx, std::string model);
  base::Status SetPermissionMode(const base::Context& ctx, std::string mode);
  base::Status Interrupt(const base::Context& ctx);
  const std::string& SessionID() const { return session_id_; }
  // Idempotent; does not close the client.
  base::Status Close();

 private:
  friend class Client;
  Stream(Client* client, base::Context ctx, std::string session_id,
         std::shared_ptr<base::Chan<MessagePtr>> messages);
  base::Status SendControlRequest(const base::Context& ctx, SDKControlRequestBody body);
  void HandleSends();

  Client* client_;
  base::Context ctx_;
  std::string session_id_;
  std::shared_ptr<base::Chan<MessagePtr>> messages_;
  struct Outgoing {
    std::string text;
    std::string uuid;
  };
  base::Chan<Outgoing> send_ch_{4};
  base::Context closed_;  // done once Close was called
  base::CancelFunc close_;
  base::Context live_;  // done when the stream's context ends or the stream is closed
  base::CancelFunc end_live_;
  base::Context::Registration live_on_close_;
  std::mutex loops_mu_;
  std::vector<std::jthread> loops_;
};

}  // namespace velnor::claudeagent
