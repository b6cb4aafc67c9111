// The application's secret store as the AI service's KeyStore.
#include "ai/service.h"
#include "secret/store.h"

namespace th::ai {

namespace {

// Adapts secret::Store to the KeyStore interface, forwarding each call to the store it owns.
class secretKeys : public KeyStore {
 public:
  explicit secretKeys(std::string path) : store_(std::move(path)) {}
  th::Result<std::string> Get(const std::string& name) const override { return store_.Get(name); }
  KeyState State(const std::string& name) const override {
    secret::KeyState s = store_.State(name);
    // The store's key state is copied field by field into the service's own KeyState.
    return KeyState{.set = s.set, .broken = s.broken};
  }
  th::Status Set(const std::string& name, const std::string& value) const override {
    return store_.Set(name, value);
  }

 private:
  secret::Store store_;
};

}  // namespace

// Each call builds a separate adapter with its own store over path.
std::shared_ptr<KeyStore> SecretKeyStore(std::string path) {
  return std::make_shared<secretKeys>(std::move(path));
}

}  // namespace th::ai
