// SecretStore over libsecret. Every call opens its own connection to the Secret Service
// (a service restarted in between is simply found again), checks that the default
// collection is there and unlocked, and only then searches, stores or deletes. The service
// object is of our own type whose prompts fail at once, so no call can wait on a dialog.
#include <libsecret/secret.h>

#include <vector>

#include "quillet/platform/secret_store.h"
#include "quillet/platform/serial_queue.h"

namespace {

// GObject inheritance works by layout: the parent has to be the first member, so that a pointer to
// this struct is also a valid SecretService pointer. The class struct below follows the same rule.
struct QuilletSecretService {
  SecretService parent;
};
struct QuilletSecretServiceClass {
  SecretServiceClass parentClass;
};

// Defines quillet_secret_service_get_type, which openService passes to libsecret. The macro also
// expects the class_init and init functions below under exactly these names.
G_DEFINE_TYPE(QuilletSecretService, quillet_secret_service, SECRET_TYPE_SERVICE)

constexpr const char* kPromptRefused = "The keyring asked to show a prompt";

// A null result with the error set is how a prompt reports failure, so the libsecret call that
// wanted the prompt fails with "is locked".
GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kPromptRefused);
  return nullptr;
}

// The refusal travels through a GTask, so the callback runs from the main context and not inside
// this call. The task keeps itself alive until then, which is why our reference can be dropped
// right away.
void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_new_error(task, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "%s", kPromptRefused);
  g_object_unref(task);
}

// The task made above carries only an error, so this returns null and moves that error to the
// caller.
GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Replaces the blocking prompt and both halves of the asynchronous one, so neither route falls
// back to the inherited dialog.
void quillet_secret_service_class_init(QuilletSecretServiceClass* klass) {
  auto* service = reinterpret_cast<SecretServiceClass*>(klass);
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePromptAsync;
  service->prompt_finish = refusePromptFinish;
}

void quillet_secret_service_init(QuilletSecretService*) {}

}  // namespace

namespace quillet::platform {
namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching. Changing the name or an
// attribute key would leave items that are already stored impossible to find. The null entry ends
// the list.
const SecretSchema kSchema = {"com.quillet.desktop.GenericPassword",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

// Owns one GLib reference.
template <typename T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  // Takes over the caller's reference without adding one, so the pointer must not be released
  // elsewhere.
  explicit GRef(T* t) : p(t) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// GLib wants the error pointer to be null when a call starts, so a holder may serve a second call
// only if the first left no error.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  std::string text() const { return e ? e->message : "unknown error"; }
};

// The table frees its keys and values with g_free, hence the g_strdup copies, even of the
// literals.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Frees the list and drops the reference on each item; a null list is simply empty.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// An open service with an unlocked default collection, or the error that says why not.
Status openService(GRef<SecretService>* service) {
  GErrorHolder err;
  // Passing our own type here is what puts the refusing prompt functions to use. The session is
  // opened now because secrets are passed to and from the service through it.
  SecretService* s = secret_service_open_sync(quillet_secret_service_get_type(), nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  if (!s) return Status::failed("No keyring is available: " + err.text());
  // Handed over before the collection is checked, so the caller's GRef releases the service on the
  // failure paths too.
  service->p = s;
  GRef<SecretCollection> collection(
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
  // Null without an error means that the service answered but has no default collection, so the
  // two cases get different messages.
  if (!collection) {
    return Status::failed(err.e ? "No keyring is available: " + err.text() : "The keyring has no default collection");
  }
  if (secret_collection_get_locked(collection.get())) return Status::failed("The keyring is locked");
  return Status::success();
}

// Finds the matching items without unlocking anything; a locked one is an error.
Status findItems(SecretService* service, const std::string& svc, const std::string& account, bool load_secrets,
                 ItemList* items) {
  Attributes attributes(svc, account);
  GErrorHolder err;
  // SECRET_SEARCH_ALL returns every match instead of just one, which lets removeNow delete
  // duplicates. The unlock flag is left out, so locked items come back locked and are caught
  // below.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  items->list = secret_service_search_sync(service, &kSchema, attributes.table, flags, nullptr, err.out());
  // The error is tested rather than the list, because a null list is also the normal result when
  // nothing matches.
  if (err.e) return Status::failed("The keyring could not be searched: " + err.text());
  for (GList* l = items->list; l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return Status::failed("The keyring is locked");
  }
  return Status::success();
}

// Public methods only queue the work; the static functions below do the blocking calls on the
// queue, and the outcome is posted to the caller's executor. One serial queue means a read posted
// after a write sees its result.
class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore() : queue_("com.quillet.desktop.secrets") {}

  void read(const std::string& service, const std::string& account, Executor& reply_on, ReadDone done) override {
    // The strings are copied because the caller's references may be gone when the task runs. The
    // executor is captured by reference, so it has to outlive the request.
    queue_.post([service, account, &reply_on, done = std::move(done)]() mutable {
      std::optional<std::string> secret;
      const Status status = readNow(service, account, &secret);
      reply_on.post([done = std::move(done), status, secret = std::move(secret)]() mutable {
        done(status, std::move(secret));
      });
    });
  }

  void write(const std::string& service, const std::string& account, const std::string& label, std::string secret,
             Executor& reply_on, Done done) override {
    queue_.post([service, account, label, secret = std::move(secret), &reply_on, done = std::move(done)]() mutable {
      const Status status = writeNow(service, account, label, secret);
      reply_on.post([done = std::move(done), status] { done(status); });
    });
  }

  void remove(const std::string& service, const std::string& account, Executor& reply_on, Done done) override {
    queue_.post([service, account, &reply_on, done = std::move(done)]() mutable {
      const Status status = removeNow(service, account);
      reply_on.post([done = std::move(done), status] { done(status); });
    });
  }

 private:
  static Status readNow(const std::string& svc, const std::string& account, std::optional<std::string>* secret) {
    GRef<SecretService> service;
    if (Status s = openService(&service); !s.ok()) return s;
    ItemList items;
    if (Status s = findItems(service.get(), svc, account, true, &items); !s.ok()) return s;
    // No match counts as success with the optional left empty, so a caller can tell "nothing
    // stored" from a keyring failure.
    if (!items.list) return Status::success();
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.list->data));
    if (!value) return Status::failed("The keyring did not give the secret");
    // The length is taken along with the bytes because a secret may contain zero bytes, which
    // would cut a C string short.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    *secret = std::string(bytes, length);
    secret_value_unref(value);
    return Status::success();
  }

  static Status writeNow(const std::string& svc, const std::string& account, const std::string& label,
                         const std::string& secret) {
    GRef<SecretService> service;
    if (Status s = openService(&service); !s.ok()) return s;
    Attributes attributes(svc, account);
    // Given a length, g_utf8_validate also rejects zero bytes, so the three bytes "a", 0, "b" are
    // stored as application/octet-stream, while an empty secret counts as text.
    const bool text = g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          text ? "text/plain" : "application/octet-stream");
    GErrorHolder err;
    // An item in the collection with the same attributes is updated, so writing twice for one
    // service and account replaces the secret.
    const gboolean stored = secret_service_store_sync(service.get(), &kSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, err.out());
    secret_value_unref(value);
    if (!stored) return Status::failed("The keyring did not store the secret: " + err.text());
    return Status::success();
  }

  static Status removeNow(const std::string& svc, const std::string& account) {
    GRef<SecretService> service;
    if (Status s = openService(&service); !s.ok()) return s;
    ItemList items;
    // Secrets are not loaded, since deleting needs only the items.
    if (Status s = findItems(service.get(), svc, account, false, &items); !s.ok()) return s;
    // With no match the loop does not run and removal succeeds. It stops at the first failure, and
    // items deleted before that stay deleted.
    for (GList* l = items.list; l; l = l->next) {
      GErrorHolder err;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, err.out())) {
        return Status::failed("The keyring did not delete the secret: " + err.text());
      }
    }
    return Status::success();
  }

  SerialQueue queue_;  // last: joined first, while the rest is still whole
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quillet::platform
