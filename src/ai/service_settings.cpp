// The setters of the AI settings and the key. Every change holds the service lock for
// its whole run (file writes and key store calls included) and is all or nothing: when
// it fails, the settings in force, the file and the key are what they were.
#include "ai/client.h"
#include "ai/rawjson.h"
#include "ai/service.h"
#include "util/text.h"

namespace th::ai {

namespace {

// Limits enforced by the setters: key length in bytes, model name length in runes, daily quota in
// tokens, and the number of custom price rows.
constexpr size_t kMaxKeyBytes = 4096;
constexpr size_t kMaxModelRunes = 200;
constexpr int64_t kMaxQuota = 1000000000000;
constexpr size_t kMaxPrices = 100;

// A model name is rejected above 200 runes or when it holds a control character; spaces are
// allowed.
bool badModel(std::string_view m) { return util::RuneCount(m) > kMaxModelRunes || hasControl(m); }

// A key is rejected above 4096 bytes or when it holds a control character or a space (blanks set).
bool badKey(std::string_view k) { return k.size() > kMaxKeyBytes || hasControl(k, true); }

th::Error saveFailed(const th::Error& e) {
  return th::Error::Wrap("保存设置失败：" + e.message(), e);
}

}  // namespace

// A missing store, an absent entry and an unreadable entry all read as "", so this cannot tell a
// broken key from none; keyState reports that difference.
std::string Service::key() const {
  if (!keys_) return "";
  auto k = keys_->Get(kKeyName);
  return k ? *k : "";
}

KeyState Service::keyState() const {
  if (!keys_) return {};
  return keys_->State(kKeyName);
}

// Without a store, clearing the key succeeds as a no-op; only storing a non-empty value fails.
th::Status Service::setKey(const std::string& value) const {
  if (!keys_) {
    if (value.empty()) return Ok();
    return th::Error("没有地方存 Key");
  }
  if (th::Status s = keys_->Set(kKeyName, value); !s) {
    return th::Error::Wrap("保存 Key 失败：" + s.error().message(), s.error());
  }
  return Ok();
}

// Writes the whole record through writeFileAtomic and never touches st_; callers adopt it only on
// success.
th::Status Service::save(const Settings& s) const {
  return writeFileAtomic(dir_ / "settings.json", encodeSettings(s));
}

// Called with mu_ held. Without a key change it writes the file, then adopts it. With one, it
// clears the old key, writes the file, then stores the new key; each failure tries to put back the
// earlier file and key. An empty newKey means the key is removed.
th::Status Service::commitLocked(const Settings& next, const std::optional<std::string>& newKey) {
  if (!newKey) {
    if (th::Status s = save(next); !s) return saveFailed(s.error());
    st_ = next;
    return Ok();
  }
  const std::string oldKey = key();
  const Settings old = st_;
  if (th::Status s = setKey(""); !s) return s;
  if (th::Status s = save(next); !s) {
    // The file write failed, so st_ still holds; only the old key needs restoring.
    if (!oldKey.empty()) (void)setKey(oldKey);
    return saveFailed(s.error());
  }
  if (!newKey->empty()) {
    if (th::Status s = setKey(*newKey); !s) {
      // Storing the new key failed after the new file was written: rewrite the old file, and
      // restore the old key only if that rewrite worked.
      if (save(old)) {
        if (!oldKey.empty()) (void)setKey(oldKey);
      } else {
        st_ = next;  // the file holds the new settings, and no key
      }
      return s;
    }
  }
  st_ = next;
  return Ok();
}

th::Status Service::setProvider(const ProviderPatch& p) {
  std::lock_guard lock(mu_);
  // cur is the baseline for "changed" and the other comparisons; n accumulates the patch.
  const Settings cur = st_;
  Settings n = cur;
  if (p.Preset) {
    n.Preset = *p.Preset;
  } else if (cur.Preset.empty()) {
    return th::Error("先选择服务商");
  }
  // An explicit empty preset turns the AI off: provider fields and learned options are cleared and
  // the key is removed. Quota, prices and the LAN switch are kept.
  if (n.Preset.empty()) {
    n.Protocol.clear();
    n.BaseURL.clear();
    n.Model.clear();
    n.MaxOutput = 0;
    n.Effort.clear();
    n.Eager.reset();
    n.Fallback.reset();
    return commitLocked(n, std::string());
  }
  const Preset* preset = findPreset(presets_, n.Preset);
  if (preset == nullptr) return Errorf("未知的服务商：{}", rawjson::Quote(n.Preset));
  const bool changed = n.Preset != cur.Preset;
  const bool custom = preset->ID == kCustomPreset;

  // A named preset always uses its own protocol. Custom takes the patch's protocol, else keeps a
  // valid saved one, else falls back to openai when switching to custom or when the saved one is
  // invalid.
  if (!custom) {
    n.Protocol = preset->Protocol;
  } else if (p.Protocol) {
    n.Protocol = *p.Protocol;
  } else if (!validProtocol(cur.Protocol) || changed) {
    n.Protocol = kOpenAI;
  }
  if (!validProtocol(n.Protocol)) return th::Error("协议只能是 openai 或 anthropic");

  // An explicit base URL, trimmed, wins; switching presets resets it to the preset's; a non-custom
  // preset is never left blank.
  if (p.BaseURL) {
    n.BaseURL = std::string(util::TrimSpace(*p.BaseURL));
  } else if (changed) {
    n.BaseURL = preset->BaseURL;
  }
  if (n.BaseURL.empty() && !custom) n.BaseURL = preset->BaseURL;
  auto base = ParseBaseURL(n.BaseURL);
  if (!base) return base.error();

  if (p.Model) {
    n.Model = std::string(util::TrimSpace(*p.Model));
  } else if (changed) {
    n.Model = preset->Model;
  }
  if (badModel(n.Model)) return th::Error("模型名不对（最长 200 个字）");

  // Values below 1 become 0, the default.
  if (p.MaxOutput) n.MaxOutput = *p.MaxOutput < 1 ? 0 : *p.MaxOutput;
  if (p.Effort) n.Effort = *p.Effort;
  if (!validEffort(n.Effort)) {
    return th::Error("思考深度只能是 low、medium、high、xhigh、max，或留空用模型默认值");
  }
  // Effort and MaxOutput apply only to the Anthropic-style protocol and are cleared otherwise,
  // even when the patch set them.
  if (n.Protocol != kAnthropic) {
    n.Effort.clear();
    n.MaxOutput = 0;
  }

  std::optional<std::string> newKey;
  if (p.Key) {
    newKey = std::string(util::TrimSpace(*p.Key));
    if (badKey(*newKey)) return th::Error("Key 的格式不对（不能有空格，最长 4096 个字符）");
  }
  // A change of preset, protocol or base URL forgets the learned Eager and Fallback, and resets
  // MaxOutput unless the patch set it.
  if (changed || n.Protocol != cur.Protocol || n.BaseURL != cur.BaseURL) {
    n.Eager.reset();
    n.Fallback.reset();
    if (!p.MaxOutput) n.MaxOutput = 0;
  }
  // Without a key in the patch, switching preset or moving to another site removes the stored key,
  // so it is not sent to the new endpoint.
  if (!p.Key && (changed || !SameSite(n.BaseURL, cur.BaseURL))) newKey = std::string();

  // A key travels only over https, or over http to this computer or the local network.
  bool keyKept = newKey ? !newKey->empty() : keyState().set;
  if (keyKept && base->scheme == "http" && !clearTextAllowed(*base)) {
    return th::Error(kClearTextKey);
  }
  return commitLocked(n, newKey);
}

th::Status Service::SetProvider(const ProviderPatch& p) {
  if (th::Status s = setProvider(p); !s) return s;
  // The price-list refresh is requested only after the lock is released, and only when the new
  // settings are paid.
  if (paid(snapshot())) prices_->MaybeRefresh();
  return Ok();
}

th::Status Service::SetQuota(const std::map<std::string, int64_t>& quota) {
  // Every entry is validated before the lock is taken; one bad entry rejects the whole map.
  for (const auto& [f, v] : quota) {
    if (!validFeature(f)) return Errorf("不能给 {} 设额度", rawjson::Quote(f));
    if (v < 0 || v > kMaxQuota) return th::Error("额度要在 0 到 1 万亿 token 之间（0 表示不限）");
  }
  std::lock_guard lock(mu_);
  Settings n = st_;
  for (const auto& [f, v] : quota) {
    // 0 removes the feature's quota, meaning no limit; features not in the map keep their values.
    if (v == 0) {
      n.Quota.erase(f);
    } else {
      n.Quota[f] = v;
    }
  }
  return commitLocked(n, std::nullopt);
}

th::Status Service::SetPrices(const std::vector<CustomPrice>& prices) {
  if (prices.size() > kMaxPrices) return th::Error("自填单价最多 100 条");
  // Each row is checked and compared with all earlier rows, so a repeated model name rejects the
  // whole list.
  for (size_t i = 0; i < prices.size(); ++i) {
    if (th::Status s = checkCustomPrice(prices[i]); !s) {
      return th::Error::Wrap(fmt::format("{}：{}", prices[i].Model, s.error().message()),
                             s.error());
    }
    for (size_t j = 0; j < i; ++j) {
      if (prices[j].Model == prices[i].Model) return Errorf("模型 {} 填了两次", prices[i].Model);
    }
  }
  std::lock_guard lock(mu_);
  Settings n = st_;
  // The new list replaces the previous one entirely.
  n.Prices = prices;
  return commitLocked(n, std::nullopt);
}

th::Status Service::SetLANAssistant(bool on) {
  std::lock_guard lock(mu_);
  Settings n = st_;
  n.LANAssistant = on;
  return commitLocked(n, std::nullopt);
}

// An unset switch reads as on.
bool Service::LANAssistant() { return snapshot().LANAssistant.value_or(true); }

}  // namespace th::ai
