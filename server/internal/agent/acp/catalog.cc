#include "server/internal/agent/acp/internal/catalog.h"

#include "lib/base/strings.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

// The option's values: its plain list, or the values of every group in group order.
std::vector<acplib::SessionConfigSelectOption> FlattenSelectOptions(
    const acplib::SessionConfigOptionSelect& opt) {
  if (opt.options.ungrouped) return *opt.options.ungrouped;
  std::vector<acplib::SessionConfigSelectOption> out;
  if (opt.options.grouped) {
    for (const acplib::SessionConfigSelectGroup& g : *opt.options.grouped) {
      out.insert(out.end(), g.options.begin(), g.options.end());
    }
  }
  return out;
}

struct OptionValue {
  std::string id, name, description;
};

// The option's current value and its non-blank values, trimmed, named by their value when they
// have no name of their own.
std::optional<std::pair<std::string, std::vector<OptionValue>>> MapSelectOption(
    const std::vector<acplib::SessionConfigOption>& options, std::string_view category) {
  const acplib::SessionConfigOptionSelect* opt = FindSelectConfigOption(options, category);
  if (opt == nullptr) return std::nullopt;
  std::vector<OptionValue> values;
  for (const acplib::SessionConfigSelectOption& v : FlattenSelectOptions(*opt)) {
    std::string id = base::Trimmed(v.value);
    if (id.empty()) continue;
    std::string name = base::Trimmed(v.name);
    values.push_back({.id = id,
                      .name = name.empty() ? id : name,
                      .description = base::Trimmed(v.description.value_or(""))});
  }
  return std::make_pair(base::Trimmed(opt->current_value), std::move(values));
}

}  // namespace

const acplib::SessionConfigOptionSelect* FindSelectConfigOption(
    const std::vector<acplib::SessionConfigOption>& options, std::string_view category) {
  for (const acplib::SessionConfigOption& o : options) {
    if (o.select && o.select->category && *o.select->category == category) return &*o.select;
  }
  return nullptr;
}

std::string ConfigOptionCurrentValue(const std::vector<acplib::SessionConfigOption>& options,
                                     std::string_view category) {
  const acplib::SessionConfigOptionSelect* opt = FindSelectConfigOption(options, category);
  return opt == nullptr ? std::string() : base::Trimmed(opt->current_value);
}

types::ModelList MapModelConfigOptions(const std::vector<acplib::SessionConfigOption>& options) {
  types::ModelList out;
  auto mapped = MapSelectOption(options, "model");
  if (!mapped) return out;
  const bool effort = FindSelectConfigOption(options, "thought_level") != nullptr;
  out.current_model_id = std::move(mapped->first);
  for (OptionValue& v : mapped->second) {
    out.models.push_back({.id = std::move(v.id),
                          .name = std::move(v.name),
                          .description = std::move(v.description),
                          .support_effort = effort});
  }
  return out;
}

types::ModeList MapModeConfigOptions(const std::vector<acplib::SessionConfigOption>& options) {
  types::ModeList out;
  auto mapped = MapSelectOption(options, "mode");
  if (!mapped) return out;
  out.current_mode_id = std::move(mapped->first);
  for (OptionValue& v : mapped->second) {
    out.modes.push_back({.id = std::move(v.id),
                         .name = std::move(v.name),
                         .description = std::move(v.description)});
  }
  return out;
}

types::ModelList MapModelState(const std::optional<acplib::SessionModelState>& state) {
  types::ModelList out;
  if (!state) return out;
  out.current_model_id = base::Trimmed(state->current_model_id);
  for (const acplib::ModelInfo& m : state->available_models) {
    std::string id = base::Trimmed(m.model_id);
    std::string name = base::Trimmed(m.name);
    out.models.push_back({.id = id,
                          .name = name.empty() ? id : name,
                          .description = base::Trimmed(m.description.value_or(""))});
  }
  return out;
}

types::ModeList MapModeState(const std::optional<acplib::SessionModeState>& state) {
  types::ModeList out;
  if (!state) return out;
  out.current_mode_id = state->current_mode_id;
  for (const acplib::SessionMode& m : state->available_modes) {
    out.modes.push_back({.id = m.id, .name = m.name, .description = m.description.value_or("")});
  }
  return out;
}

types::CommandList MapCommandState(const std::vector<acplib::AvailableCommand>& commands) {
  types::CommandList out;
  for (const acplib::AvailableCommand& c : commands) {
    std::string hint;
    if (c.input && c.input->unstructured) hint = base::Trimmed(c.input->unstructured->hint);
    out.commands.push_back(
        {.name = c.name, .description = c.description, .argument_hint = std::move(hint)});
  }
  return out;
}

}  // namespace velnor::agent::acp
