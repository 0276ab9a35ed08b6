#include "account/access_error.h"

#include <array>
#include <utility>

namespace vantor::account {
namespace {

struct CodeMessage {
  std::string_view code;
  const char* message;
};

constexpr std::array<CodeMessage, 11> kMessages{{
    {"login_failed", "Kontrollera Vantor-inloggningen och att mejladressen är verifierad."},
    {"authentication_required", "Logga in på Vantor igen."},
    {"rate_limited", "För många försök. Vänta 15 minuter innan du försöker igen."},
    {"network", "Kontoservern kunde inte nås. Försök igen; pågående inspelning påverkas inte."},
    {"configuration",
     "Kontoserverns adress saknas eller är fel. Produktionsservern är ännu inte aktiverad."},
    {"protocol", "Kontoservern gav ett oväntat svar."},
    {"local_busy", "Insamlaren används redan på denna dator."},
    {"account_mismatch",
     "Den sparade inloggningen hör till en annan kontoserver. Logga in med kontot som den "
     "sparade inloggningen tillhör."},
    {"storage", "Kontoinformationen kunde inte skyddas eller läsas."},
    // The local library's first account exists already (made meanwhile).
    {"account_exists", "Det lokala biblioteket har redan ett konto. Logga in med det."},
    // The local library refused the first account's address or password.
    {"invalid_account", "Ange en giltig mejladress och ett lösenord på minst 8 tecken."},
}};

const CodeMessage* find(std::string_view code) {
  for (const auto& entry : kMessages) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string AccessError::normalize_code(std::string_view code) {
  return find(code) ? std::string(code) : std::string("protocol");
}

const char* AccessError::message_for(std::string_view code) {
  const CodeMessage* entry = find(code);
  return entry ? entry->message : find("protocol")->message;
}

AccessError::AccessError(std::string_view code)
    : common::Error(message_for(code)), code_(normalize_code(code)) {}

}  // namespace vantor::account
