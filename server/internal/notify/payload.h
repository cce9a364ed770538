// One notification as Web Push and the notification script deliver it.
#pragma once

#include <map>
#include <string>

namespace velnor::notify {

struct Payload {
  std::string type;
  std::string title;
  std::string body;  // the following are left out of the JSON when empty or false
  std::string tag;
  std::string url;
  std::string icon;
  std::string badge;
  bool renotify = false;
  bool require_interaction = false;
  std::map<std::string, std::string> data;
};

}  // namespace velnor::notify
