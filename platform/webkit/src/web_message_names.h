// What the web-process extension and the view agree on.
#pragma once

namespace quillet::platform {

// A page post: handler, main-frame flag, origin, body-is-text, too-large, body bytes.
inline constexpr char kPostMessageName[] = "quillet.post";
inline constexpr char kPostType[] = "(sbsbbay)";
inline constexpr char kPostFormat[] = "(sbsbb@ay)";  // for g_variant_new and g_variant_get
// The reply: the answer's JSON text, or nothing for null.
inline constexpr char kReplyMessageName[] = "quillet.reply";
// A refusal instead of a reply: its text ("s") rejects the page's promise.
inline constexpr char kRefusalMessageName[] = "quillet.refusal";
// The private script world in which the extension reads a frame's origin.
inline constexpr char kOriginWorldName[] = "quillet-origin";

}  // namespace quillet::platform
