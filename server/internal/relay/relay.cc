/*
 * Converts the relay's status records, tips and local services to JSON objects, reads tips back,
 * and holds the Manager defaults that answer with an error. The converters are free functions that
 * share no state. Optional strings go through PutIfNotEmpty, so an empty one leaves no key behind,
 * while plain assignments write their key whatever the value.
 */
#include "server/internal/relay/relay.h"

#include <boost/json.hpp>

#include "lib/base/json.h"

namespace velnor::relay {

namespace json = boost::json;

json::object ToJson(const Status& s) {
  json::object o;
  o["relay_bound"] = s.bound;
  o["no_relayer"] = s.no_relayer;
  o["quillet_bound"] = s.quillet_bound;
  // Written even when empty, unlike the same key of QuilletStatus, so a reader tests the value
  // here and the key's presence there.
  o["pending_code"] = s.pending_code;
  o["node_name"] = s.node_name;
  o["node_id"] = s.node_id;
  base::json::PutIfNotEmpty(o, "e2ee_node_id", s.e2ee_node_id);
  o["relay_base_url"] = s.relay_base_url;
  o["node_url"] = s.node_url;
  base::json::PutIfNotEmpty(o, "last_error", s.last_error);
  o["e2ee_required"] = s.e2ee_required;
  return o;
}

json::object ToJson(const QuilletStatus& s) {
  json::object o;
  o["bound"] = s.bound;
  base::json::PutIfNotEmpty(o, "pending_code", s.pending_code);
  o["relay_base_url"] = s.relay_base_url;
  o["topup_url"] = s.topup_url;
  base::json::PutIfNotEmpty(o, "last_error", s.last_error);
  return o;
}

json::object ToJson(const Tip& t) {
  json::object o;
  o["id"] = t.id;
  base::json::PutIfNotEmpty(o, "badge", t.badge);
  base::json::PutIfNotEmpty(o, "eyebrow", t.eyebrow);
  o["title"] = t.title;
  base::json::PutIfNotEmpty(o, "description", t.description);
  base::json::PutIfNotEmpty(o, "cta_label", t.cta_label);
  base::json::PutIfNotEmpty(o, "href", t.href);
  base::json::PutIfNotEmpty(o, "target", t.target);
  o["dismissible"] = t.dismissible;
  return o;
}

// Fills out field by field and stops at the first error, so a failed call can leave it partly
// written: a number under "title" fails after id, badge and eyebrow were read.
base::Status FromJson(const json::value& v, Tip* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, base::json::AsObject(v, "relay.Tip"));
  for (auto [key, field] :
       {std::pair{"id", &out->id}, std::pair{"badge", &out->badge},
        std::pair{"eyebrow", &out->eyebrow}, std::pair{"title", &out->title},
        std::pair{"description", &out->description}, std::pair{"cta_label", &out->cta_label},
        std::pair{"href", &out->href}, std::pair{"target", &out->target}}) {
    // Each pair ties a key to the member it fills; a new string field needs an entry here and a
    // line in ToJson.
    VELNOR_RETURN_IF_ERROR(base::json::Get(*o, key, field));
  }
  return base::json::Get(*o, "dismissible", &out->dismissible);
}

json::object ToJson(const LocalService& s) {
  return json::object{
      {"slug", s.slug}, {"name", s.name}, {"local_url", s.local_url}, {"enabled", s.enabled}};
}

base::Result<json::object> Manager::QuilletUserInfo(const base::Context&, std::string_view) {
  return base::Unexpected(base::NewError("relay integration is disabled"));
}

// Refuses without storing anything, in keeping with the default ListServices, which succeeds with
// an empty list.
base::Result<LocalService> Manager::SaveService(const base::Context&, std::string_view,
                                                std::string_view, std::string_view, bool) {
  return base::Unexpected(base::NewError("relay_not_bound"));
}

base::Status Manager::DeleteService(const base::Context&, std::string_view) {
  return base::Unexpected(base::NewError("relay_not_bound"));
}

}  // namespace velnor::relay
