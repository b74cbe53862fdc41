// Reading a chat-completions response and the failure texts shown to the user.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

#include "quillet/graphemes.h"
#include "quillet/self_hosted_ai.h"
#include "quillet/text.h"

namespace quillet::LocalAI {
namespace {

// Counted in graphemes, not bytes. clean() cuts last, so the inserted "[redacted]" marks and the
// folded spaces count toward this limit too.
constexpr std::size_t kShownCharacters = 300;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text form of a code that is not a string: a number as its digits.
std::string code_text(const Value& value) {
  if (const auto* s = value.if_string()) return *s;
  return to_json_text(value);
}

// A JSON null counts as a missing key, so "code": null lets error_detail() go on to "type". The
// pointer leads into the object itself and holds only while that object lives unchanged.
const Value* member(const Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() || found->second.is_null() ? nullptr : &found->second;
}

// Whether a grapheme folds to one space: white space, or any control or format scalar.
bool folds_to_space(std::string_view grapheme) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(grapheme.data());
  const auto length = static_cast<int32_t>(grapheme.size());
  for (int32_t i = 0; i < length;) {
    // U8_NEXT moves i past the scalar it reads, so the start is kept here to tell the first scalar
    // from later ones.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // A negative c marks ill-formed UTF-8. Those bytes decide nothing, so a grapheme made only of
    // them is kept.
    if (c < 0) continue;
    // White space counts only at the start of a grapheme, while the check below looks at every
    // scalar. One format scalar such as U+200D is enough to turn the whole grapheme into a space.
    if (at == 0 && u_isUWhiteSpace(c)) return true;
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

bool is_version_segment(std::string_view segment) {
  // At least one digit must follow a lower-case "v": "v1" and "v12" pass, while "v", "V1" and
  // "v1beta" do not.
  if (segment.size() < 2 || segment.front() != 'v') return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The order matters: redact, fold, trim, cut. Cutting before redacting could split a key at the
// limit and leave its first part readable, because the search matches whole keys only.
std::string clean(std::string_view text, std::optional<std::string_view> key) {
  // Every occurrence of the key is hidden, however short the key: a key is never shown.
  std::string redacted;
  // An empty key has to stay out of the loop: find() would match it at once and from would never
  // advance.
  if (key && !key->empty()) {
    std::size_t from = 0;
    // The search runs over the original text and resumes behind each match, so a short key such as
    // "red" is not found again inside an inserted "[redacted]".
    for (std::size_t at; (at = text.find(*key, from)) != std::string_view::npos;
         from = at + key->size()) {
      redacted.append(text.substr(from, at - from)).append("[redacted]");
    }
    redacted.append(text.substr(from));
  } else {
    redacted.assign(text);
  }

  std::string folded;
  folded.reserve(redacted.size());
  for (std::string_view grapheme : split_graphemes(redacted)) {
    if (folds_to_space(grapheme)) {
      if (folded.empty() || folded.back() != ' ') folded += ' ';
    } else {
      folded.append(grapheme);
    }
  }

  // Trimming comes first so that a leading space does not use up one of the shown characters.
  return std::string(grapheme_prefix(trim_spaces(folded), kShownCharacters));
}

// The first shape that fits wins: an "error" object, an "error" string, a top-level "message",
// then "detail". A body that is not a JSON object gives an empty message and code. An "error"
// object settles the matter even without a message, so {"error":{"code":429},"message":"x"} yields
// code "429" and no message.
ErrorDetail error_detail(std::string_view body) {
  ErrorDetail detail;
  const auto parsed = parse_json_text(body);
  const Object* object = parsed ? parsed->if_object() : nullptr;
  if (!object) return detail;
  const auto error = object->find("error");
  if (error != object->end() && error->second.if_object()) {
    const Object& inner = *error->second.if_object();
    if (auto message = read_string(inner, "message")) detail.message = *message;
    if (const Value* code = member(inner, "code")) {
      detail.code = code_text(*code);
    } else if (const Value* type = member(inner, "type")) {
      detail.code = code_text(*type);
    }
  } else if (error != object->end() && error->second.if_string()) {
    detail.message = *error->second.if_string();
  } else if (auto message = read_string(*object, "message")) {
    // Also reached when "error" is present but is neither object nor string, such as the number 3.
    detail.message = *message;
  } else if (auto text = read_string(*object, "detail")) {
    detail.message = *text;
  }
  return detail;
}

// The message comes from the server and may echo the key, so it is used only after clean(). The
// two 429 cases stand in this order because the general one would otherwise swallow the quota
// case.
Failure http_failure(int status, std::string_view message, std::string_view code,
                    std::optional<std::string_view> key) {
  const std::string detail = clean(message, key);
  const std::string suffix = detail.empty() ? std::string() : ": " + detail;
  const std::string number = std::to_string(status);
  const std::string name(label);
  if (status == 429 && code == "insufficient_quota") {
    return Failure(name + " quota exceeded \u2014 check your plan and billing details" + suffix);
  }
  if (status == 429) return Failure("Self-hosted AI server rate limit reached" + suffix);
  if (status == 401) {
    return Failure(name + " rejected the API key (HTTP 401). Check the key in Settings \u2192 AI.");
  }
  // answer() has already dealt with 200, so from there this covers codes such as 204 or 302. The
  // server's message is left out here, as it is for 401 and for codes above 499.
  if (status < 400) {
    return Failure("Self-hosted AI server returned an unexpected response (HTTP " + number + ")");
  }
  if (status > 499) {
    return Failure(name + " is unavailable right now (HTTP " + number + "). Please try again shortly.");
  }
  return Failure("Self-hosted AI server error (HTTP " + number + ")" + suffix);
}

// The hint depends on the third path segment from the end, the one before "chat/completions". For
// /api/v12/chat/completions the pieces are api, v12, chat, completions, and index 4 - 3 = 1 gives
// "v12".
Failure no_endpoint(const Url& endpoint) {
  std::vector<std::string> pieces;
  std::string_view path = endpoint.path();
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // Empty pieces are dropped, so doubled slashes do not shift the count. Decoding follows the
    // split, so an escaped slash adds no segment, and a piece that cannot be decoded stays as
    // written.
    if (!piece.empty()) pieces.push_back(percent_decode(piece).value_or(std::string(piece)));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  // With fewer than three segments the name is empty, which is no version, so the /v1 hint is
  // chosen.
  const std::string segment = pieces.size() >= 3 ? pieces[pieces.size() - 3] : std::string();
  const char* hint =
      is_version_segment(segment)
          ? "Check the API base URL and that the server exposes an OpenAI-compatible API."
          : "The API base URL usually needs to end in /v1 (e.g. http://localhost:1234/v1 for LM "
            "Studio, http://localhost:11434/v1 for Ollama).";
  return Failure("Self-hosted AI server has no chat endpoint at " +
                 clean(endpoint.text(), std::nullopt) + ". " + hint);
}

Answer answer(int status, std::string_view body, const Url& endpoint,
              std::optional<std::string_view> key) {
  const ErrorDetail detail = error_detail(body);
  // These codes can mean a wrong path or an unknown model. The word "model" in the message, in any
  // letter case, tells them apart.
  if (status == 404 || status == 405) {
    if (contains(to_lower(detail.message), "model")) {
      return http_failure(status, detail.message, detail.code, key);
    }
    return no_endpoint(endpoint);
  }
  if (status != 200) return http_failure(status, detail.message, detail.code, key);

  const auto parsed = parse_json_text(body);
  const Object* object = parsed ? parsed->if_object() : nullptr;
  if (!object) return Failure("Self-hosted AI server returned an unreadable response");

  // An error can also arrive with status 200. It counts only without "choices"; a body holding
  // both is read as an answer.
  if (!object->count("choices") && object->count("error")) {
    const std::string message = to_lower(detail.message);
    const bool missingRoute = contains(message, "endpoint") || contains(message, "not found") ||
                              contains(message, "no route") || contains(message, "unknown path") ||
                              contains(message, "cannot post");
    // "model not found" also contains "not found", so a mention of the model rules out the
    // missing-route reading.
    if (missingRoute && !contains(message, "model")) return no_endpoint(endpoint);
    // Passing on 200 would give the "unexpected response" text and lose the message. With 400 the
    // detail is shown, and the text then reads HTTP 400.
    return http_failure(400, detail.message, detail.code, key);
  }

  // Stands in for a missing choice or message, so the lookups below find nothing and control runs
  // on to the empty-response failure without null checks.
  static const Object kEmpty;
  const Object* choice = &kEmpty;
  if (const Array* choices = read_array(*object, "choices"); choices && !choices->empty()) {
    if (const Object* first = choices->front().if_object()) choice = first;
  }
  const Object* message = read_object(*choice, "message");
  if (!message) message = &kEmpty;

  std::string content;
  if (auto text = message->find("content"); text != message->end()) {
    if (const auto* s = text->second.if_string()) {
      content = *s;
    } else if (const auto* parts = text->second.if_array()) {
      // Text parts are joined without a separator and other parts are skipped:
      // [{"text":"a"},"b",3] gives "ab".
      for (const Value& part : *parts) {
        if (const auto* s = part.if_string()) {
          content += *s;
        } else if (const auto* o = part.if_object()) {
          if (auto t = read_string(*o, "text")) content += *t;
        }
      }
    }
  }
  // Content is returned untrimmed, so two spaces count as an answer.
  if (!content.empty()) return content;

  if (auto refusal = read_string(*message, "refusal"); refusal && !refusal->empty()) {
    return Failure("The model declined the request: " + clean(*refusal, key));
  }
  // A missing finish_reason also differs from "length" and ends here.
  if (read_string(*choice, "finish_reason") != "length") {
    return Failure("Self-hosted AI server returned an empty response");
  }
  // Only presence matters: an empty "reasoning" string counts, a null does not.
  if (member(*message, "reasoning_content") || member(*message, "reasoning")) {
    return Failure(std::string(label) +
                   ": the model used its whole output budget thinking and produced no answer. "
                   "Turn off thinking/reasoning for this model in your server, or use a "
                   "non-reasoning model.");
  }
  return Failure(std::string(label) +
                 " ran out of output tokens before answering. Try a shorter input or a smaller "
                 "model.");
}

Failure not_local(std::string_view host) {
  return Failure("Self-hosted is for a server on this computer or your local network, and " +
                 std::string(host) +
                 " is on the internet. For it, choose Any OpenAI-compatible in Settings \u2192 AI.");
}

Failure unresolved(std::string_view host) {
  return Failure("Couldn't find " + std::string(host) +
                 " on this computer or your local network. Check the API base URL in Settings \u2192 AI.");
}

Failure redirected() {
  return Failure(std::string(label) +
                 " answered with a redirect; check the API base URL in Settings \u2192 AI.");
}

Failure too_large() { return Failure("Self-hosted AI server sent a response larger than allowed"); }

Failure network_failure(int code, const Url& url) {
  const std::string host =
      url.host() && !url.host()->empty() ? std::string(*url.host()) : std::string("the server");
  // The port appears only if the URL names one. Messages about names and certificates use the bare
  // host instead.
  const std::string place = url.port() ? host + ":" + std::to_string(*url.port()) : host;
  switch (code) {
    case timedOut:
      return Failure(std::string(label) +
                     " did not answer in time. Try again, or use a faster model or shorter input.");
    case cannotConnectToHost:
      return Failure("Couldn't connect to " + place +
                     ". Is the server running, and listening on that port?");
    case networkConnectionLost:
      return Failure("The connection to " + place + " was lost before it answered. Try again.");
    case cannotFindHost:
    case dnsLookupFailed:
      return unresolved(host);
    case appTransportSecurityRequiresSecureConnection:
      return Failure(
          "Plain http:// is allowed only to localhost, IP addresses, .local names and one-word "
          "names. Use the server's IP address or its .local name, or https://.");
    case secureConnectionFailed:
    case serverCertificateUntrusted:
    case serverCertificateHasBadDate:
    case serverCertificateNotYetValid:
    case serverCertificateHasUnknownRoot:
    case clientCertificateRejected:
    case clientCertificateRequired:
      return Failure("This computer doesn't trust " + host +
                     "'s https certificate. Use http:// on your own network, or a certificate "
                     "this computer trusts.");
    case notConnectedToInternet:
      return Failure("Couldn't reach " + place +
                     ". Check that this computer is connected to the network that the server is "
                     "on, and that no firewall blocks it.");
    default:
      return Failure("Couldn't reach Self-hosted AI server at " + place + " (error " +
                     std::to_string(code) + ").");
  }
}

}  // namespace quillet::LocalAI
