/*
 * Moves the automatic-start flag and the launcher path between the settings document and a plain
 * struct. Loading tolerates absent or wrongly typed values and keeps the defaults; saving checks
 * the path first and then writes the document.
 */
#include "app/forms/zwift_form.h"

#include "app/base/path_text.h"
#include "app/forms/sign_in_form.h"
#include "common/errors.h"
#include "settings/settings.h"

namespace vantor::app {

ZwiftForm ZwiftForm::load(ZwiftSystem& system) {
  const nlohmann::ordered_json document = settings::read_settings();
  ZwiftForm form;
  if (auto it = document.find("launch_zwift"); it != document.end() && it->is_boolean()) {
    form.launch = it->get<bool>();
  }
  if (auto it = document.find("zwift_executable"); it != document.end() && it->is_string()) {
    form.path = it->get<std::string>();
  }
  if (form.path.empty()) form.path = utf8_text(find_zwift(system));
  return form;
}

ZwiftForm ZwiftForm::load() { return load(platform_zwift_system()); }

ZwiftForm::Save ZwiftForm::save() const {
  const std::string text = trimmed(path);
  // With automatic start off, an empty path passes unchecked, so the field can be cleared.
  if ((launch || !text.empty()) && !usable_zwift_launcher(path_from_utf8(text))) {
    return Save::path_refused;
  }
  try {
    // Read afresh so that the document's other keys are written back with their current values.
    nlohmann::ordered_json document = settings::read_settings();
    document["launch_zwift"] = launch;
    document["zwift_executable"] = text;
    settings::save_settings(document);
  } catch (const common::IoError&) {
    return Save::not_saved;
  } catch (const common::ParseError&) {
    return Save::not_saved;
  }
  return Save::saved;
}

}  // namespace vantor::app
