#include "capture/quality_text.h"

namespace vantor::capture {

namespace {

struct ConcernWords {
  const char* report;
  const char* swedish;
};

// By Concern number.
constexpr ConcernWords kWords[CONCERN_COUNT] = {
    {"Capture did not finish or stop cleanly.", "Inspelningen avslutades inte korrekt."},
    {"Malformed/incomplete lines were found.", "Trasiga eller ofullständiga rader."},
    {"No target observations.", "Målåkaren syntes aldrig."},
    {"Target had a gap over 10 seconds in arrivals or advancing updates.", "Målåkaren saknades i över 10 s."},
    {"Multiple connection attempts occurred.", "Flera anslutningsförsök."},
    {"Target observations began more than 30 seconds after capture setup.",
     "Målåkaren syntes först efter över 30 s."},
    {"Live health checks recorded warnings or a stop condition.", "Insamlaren varnade under inspelningen."},
    {"Decode errors or account conflicts occurred.", "Avkodningsfel eller kontokonflikt."},
};

}  // namespace

const char* concern_report_text(Concern concern) { return kWords[static_cast<int>(concern)].report; }

const char* concern_swedish_text(Concern concern) { return kWords[static_cast<int>(concern)].swedish; }

std::string concern_text(const std::string& report_text) {
  for (const ConcernWords& w : kWords) {
    if (report_text == w.report) return w.swedish;
  }
  return report_text;
}

QualityVerdict quality_verdict(const nlohmann::ordered_json& report) {
  QualityVerdict v;
  if (report.is_object()) {
    const auto concerns = report.find("concerns");
    if (concerns != report.end() && concerns->is_array()) {
      for (const auto& c : *concerns) {
        v.lines.push_back(CONCERN_MARK + concern_text(c.is_string() ? c.get<std::string>() : c.dump()));
      }
    }
  }
  v.clean = v.lines.empty();
  if (v.clean) v.lines.emplace_back(NO_CONCERNS_TEXT);
  return v;
}

}  // namespace vantor::capture
