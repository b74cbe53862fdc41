// What the web-process extension and the view agree on.
#pragma once

#include <cstddef>

namespace quillet::platform {

// A page post: handler, main-frame flag, origin, body-is-text, too-large, body bytes.
inline constexpr char kPostMessageName[] = "quillet.post";
inline constexpr char kPostType[] = "(sbsbbay)";
inline constexpr char kPostFormat[] = "(sbsbb@ay)";  // for g_variant_new and g_variant_get
// The reply: the answer's JSON text, or nothing for null.
inline constexpr char kReplyMessageName[] = "quillet.reply";
// The user clicked or typed in a frame: its main-frame flag and origin.
inline constexpr char kActivationMessageName[] = "quillet.activation";
inline constexpr char kActivationType[] = "(bs)";
// What the extension starts with: the handlers' list (message_handlers.h), the origins
// whose frames may post and capture (none: any), and each handler's answer to a refused post.
inline constexpr char kSetupType[] = "(sasa{ss})";
// Posts of one frame that wait for their answer in the application at once; further ones
// wait in the web process, in order, until earlier ones are answered.
inline constexpr size_t kMaxPostsInFlight = 16;
// A refusal instead of a reply: its text ("s") rejects the page's promise.
inline constexpr char kRefusalMessageName[] = "quillet.refusal";
// What a trusted page's leave-page question says when only the extension asked it (the
// page's own question says the page's text).
inline constexpr char kLeaveQuestionText[] = "quillet:may-the-main-frame-go";
// The private script world in which the extension reads a frame's origin.
inline constexpr char kOriginWorldName[] = "quillet-origin";

}  // namespace quillet::platform
