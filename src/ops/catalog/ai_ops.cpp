// aiOps: the eight ai.* operations over the AI service (settings, provider, models,
// connection test, quotas, the assistant's LAN switch, own prices, price refresh).
//
// All are human-only; all but ai.settings.get run only for a caller at this computer,
// because they carry the key and the provider's address. They add nothing to the
// service's rules: they bind the arguments, call one service method and map its errors
// (provider and network failures 502, the service's own texts 400).
#include "ai/errors.h"
#include "ai/service.h"
#include "app/cfkey.h"
#include "app/paths.h"
#include "dl/fetch.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"

namespace th::ops::catalog {

namespace {

// The refusal text for every local-only ai operation below, given to callers that are not on this
// computer.
constexpr char kLocalMsg[] = "AI 设置仅支持在本机修改（含 Key 和接口地址）";

struct providerArgs {
  ai::ProviderPatch p;
};
// A member that is missing or null leaves its patch field as default-constructed.
void FromArgs(ops::ArgReader& in, providerArgs* out) {
  in.Get("preset", &out->p.Preset)
      .Get("protocol", &out->p.Protocol)
      .Get("baseUrl", &out->p.BaseURL)
      .Get("model", &out->p.Model)
      .Get("maxOutput", &out->p.MaxOutput)
      .Get("effort", &out->p.Effort)
      .Get("key", &out->p.Key);
}

struct modelsArgs {
  std::string preset, protocol, baseUrl, key;
};
// Members left out stay empty strings when passed to Models.
void FromArgs(ops::ArgReader& in, modelsArgs* out) {
  in.Get("preset", &out->preset)
      .Get("protocol", &out->protocol)
      .Get("baseUrl", &out->baseUrl)
      .Get("key", &out->key);
}

// Every member of the object is a feature's quota; the service names a wrong one.
struct quotaArgs {
  // Keys come straight from the argument object, not from a fixed field list, so unknown feature
  // names reach SetQuota.
  std::map<std::string, int64_t> quota;
};
void FromArgs(ops::ArgReader& in, quotaArgs* out) {
  // Args that are not an object give an empty map.
  if (!in.object().is_object()) return;
  for (auto it = in.object().begin(); it != in.object().end(); ++it) {
    // For example, {"assistant": 5000, "gamechat": null} gives {"assistant": 5000}; null members
    // are skipped entirely.
    if (it->is_null()) continue;
    int64_t v = 0;
    // Get checks the integer range. After a first failure the reader keeps that error, and later
    // Get calls return without reading.
    in.Get(it.key(), &v);
    out->quota[it.key()] = v;
  }
}

struct lanArgs {
  bool lan = false;
};
void FromArgs(ops::ArgReader& in, lanArgs* out) { in.Get("lan", &out->lan); }

struct priceArg {
  ai::CustomPrice p;
};
void FromArgs(ops::ArgReader& in, priceArg* out) {
  in.Get("model", &out->p.Model)
      .Get("currency", &out->p.Currency)
      .Get("input", &out->p.Input)
      .Get("output", &out->p.Output)
      .Get("cacheRead", &out->p.CacheRead)
      .Get("cacheWrite", &out->p.CacheWrite);
}
struct pricesArgs {
  std::vector<priceArg> prices;
};
// Each element is decoded with its own reader, so errors are named by paths such as
// prices[2].model.
void FromArgs(ops::ArgReader& in, pricesArgs* out) { in.Get("prices", &out->prices); }

const std::vector<std::string>& presetChoices() {
  // The empty id comes first; in provider settings it disables AI.
  static const std::vector<std::string> ids = {"",       "deepseek", "qwen",   "kimi",  "zhipu",
                                               "openai", "ollama",   "claude", "custom"};
  return ids;
}

ops::Schema providerSchema() {
  return ops::Object({
      {"preset", ops::String("服务商预设的编号；空串停用").OneOf(presetChoices())},
      {"protocol", ops::String("协议（只有自定义时可选）").OneOf({"openai", "anthropic"})},
      {"baseUrl", ops::String("接口地址").Len(0, 500)},
      {"model", ops::String("模型名").Len(0, 200)},
      {"maxOutput", ops::Integer("模型的输出上限（模型列表给的）").Range(0, 10000000)},
      {"effort", ops::String("Claude 的思考深度；空串用模型默认")
                     .OneOf({"", "low", "medium", "high", "xhigh", "max"})},
      {"key", ops::String("API Key（只写不读；空串清除）").Len(0, 4096)},
  });
}

ops::Schema modelsSchema() {
  return ops::Object({
      {"preset", ops::String("服务商预设的编号").OneOf(presetChoices())},
      {"protocol", ops::String("协议（只有自定义时可选）").OneOf({"openai", "anthropic"})},
      {"baseUrl", ops::String("接口地址").Len(0, 500)},
      {"key", ops::String("还没保存的 API Key").Len(0, 4096)},
  });
}

ops::Schema quotaSchema() {
  // Each quota is 0 or more, with 0 meaning unlimited according to the quota operation's
  // description.
  auto q = [](const char* d) { return ops::Integer(d).Range(0, 1e12); };
  return ops::Object({
      {"assistant", q("应用内助手（局域网登录的设备和本机共用）")},
      {"gamechat", q("游戏内 AI")},
      {"companion", q("AI 伙伴（玩家在聊天里叫着伙伴的名字说话时）")},
  });
}

ops::Schema pricesSchema() {
  // One unit schema is shared by all four prices; only input and output are required.
  ops::Schema unit = ops::Number("每百万 token 的单价").Range(0, 100000);
  ops::Schema entry = ops::Object(
      {
          {"model", ops::String("模型名").Len(1, 200)},
          {"currency", ops::String("币种").OneOf({"CNY", "USD"})},
          {"input", unit},
          {"output", unit},
          {"cacheRead", unit},
          {"cacheWrite", unit},
      },
      {"model", "currency", "input", "output"});
  return ops::Object({{"prices", ops::Array("自填单价", entry).MaxLen(100)}}, {"prices"});
}

// Provider and network failures become 502; anything else stays as it is.
th::Error upstream(const th::Error& e) {
  // Only errors carrying an API or network detail become 502; validation and other service errors
  // keep their own code.
  if (e.DetailOf<ai::APIError>() != nullptr || e.DetailOf<ai::NetError>() != nullptr) {
    return ops::Wrap(502, e);
  }
  return e;
}

}  // namespace

// Settings live under the data directory's data/ai folder, keys in the app's secret store, and
// downloads use the GitHub mirrors.
std::shared_ptr<ai::Service> NewAI() {
  return ai::NewService(ai::ServiceOptions{
      .dir = std::filesystem::path(app::DataDir()) / "data" / "ai",
      .keys = ai::SecretKeyStore(app::Secrets().path()),
      .mirrors = dl::GHMirrors,
  });
}

void cat::aiOps() {
  std::shared_ptr<ai::Service> svc = AI;
  // Without an AI service, no ai.* operation is registered.
  if (!svc) return;
  // The view records whether the caller is local, so a reader can tell whether the local-only
  // settings may be changed from there.
  auto view = [svc](const Caller& c) {
    ai::View v = svc->View();
    v.local = c.Local;
    return Output(ai::ToJson(v));
  };

  // Not local-only, so any human source may read the settings; the view only says whether a key is
  // set.
  reg->Register(ops::Op{
      .Name = "ai.settings.get",
      .Title = "查看 AI 设置",
      .Desc = "服务商预设、当前的服务商设置（不含 Key，只说是否已设置）、是否已启用、每日额度、"
              "今天和本月的用量、价格数据的状态和自填单价。不联网。",
      .Level = Level::H,
      .NoLog = true,
      .Run = [view](const Context&, const Caller& c, const Args&) { return view(c); },
  });
  reg->Register(ops::Op{
      .Name = "ai.provider.set",
      .Title = "修改 AI 服务商设置",
      .Desc = "只改传了的字段。换了服务商，或者接口地址换到了别的网站（http/https、域名、端口有一样"
              "不同），旧 Key 自动清掉、必须重填；同一个网站只改路径或协议，Key 照旧。preset "
              "传空串表示停用 AI。",
      .Params = providerSchema(),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc, view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<providerArgs>(args);
        if (!a) return a.error();
        // Every setter answers with a fresh view, so the caller sees the settings as stored after
        // the change.
        if (Status s = svc->SetProvider(a->p); !s) return s.error();
        return view(c);
      },
  });
  reg->Register(ops::Op{
      .Name = "ai.models.list",
      .Title = "获取 AI 模型列表",
      .Desc = "向服务商要模型列表（要联网）。可以用还没保存的服务商和地址；不传 Key 时，只有服务商"
              "没换、地址还是同一个网站才用已存的 Key。",
      .Params = modelsSchema(),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .NoLog = true,
      .Run = [svc](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<modelsArgs>(args);
        if (!a) return a.error();
        // The call's stop token goes with the request to the provider.
        auto models = svc->Models(ctx.stop, a->preset, a->protocol, a->baseUrl, a->key);
        if (!models) return upstream(models.error());
        OrderedJson list = OrderedJson::array();
        for (const ai::Model& m : *models) list.push_back(ai::ToJson(m));
        return list;
      },
  });
  reg->Register(ops::Op{
      .Name = "ai.test",
      .Title = "测试 AI 连接",
      .Desc = "按保存的设置发一个最小的请求（要联网，花一点点 token，不计入额度），报告延迟和能不能"
              "调用工具。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .NoLog = true,
      .Run = [svc](const Context& ctx, const Caller&, const Args&) -> Output {
        auto r = svc->Test(ctx.stop);
        if (!r) return r.error();
        return ai::ToJson(*r);
      },
  });
  reg->Register(ops::Op{
      .Name = "ai.quota.set",
      .Title = "修改 AI 每日额度",
      .Desc = "按功能设每天最多用多少 token（输入、输出、缓存都算），0 表示不限。用完后这项功能暂停"
              "到第二天。",
      .Params = quotaSchema(),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc, view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<quotaArgs>(args);
        if (!a) return a.error();
        if (Status s = svc->SetQuota(a->quota); !s) return s.error();
        return view(c);
      },
  });
  reg->Register(ops::Op{
      .Name = "ai.assistant.set",
      .Title = "修改局域网能否使用 AI 助手",
      .Desc = "局域网登录的设备能不能用应用内助手（默认开）。关掉后局域网打开的界面里没有助手入口，"
              "也不能确认助手的提案。",
      .Params = ops::Object({{"lan", ops::Boolean("局域网登录的设备可以用 AI 助手")}}, {"lan"}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc, view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<lanArgs>(args);
        if (!a) return a.error();
        // A failure to store this switch is reported as 500.
        if (Status s = svc->SetLANAssistant(a->lan); !s) return ops::Wrap(500, s.error());
        return view(c);
      },
  });
  reg->Register(ops::Op{
      .Name = "ai.prices.set",
      .Title = "修改 AI 自填单价",
      .Desc = "整体替换自填的单价（每百万 token，元或美元）。自填的优先于公开价格，也能补上查不到的"
              "模型。",
      .Params = pricesSchema(),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .Run = [svc, view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<pricesArgs>(args);
        if (!a) return a.error();
        std::vector<ai::CustomPrice> prices;
        // The wrappers are unpacked, and the whole list replaces the stored prices.
        for (const priceArg& p : a->prices) prices.push_back(p.p);
        if (Status s = svc->SetPrices(prices); !s) return s.error();
        return view(c);
      },
  });
  reg->Register(ops::Op{
      .Name = "ai.prices.refresh",
      .Title = "刷新 AI 公开价格",
      .Desc = "马上重新下载 LiteLLM 的公开价格（经 GitHub 加速镜像）。没配置 AI 或只配了本机模型时"
              "不取。",
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kLocalMsg,
      .NoLog = true,
      .Run = [svc, view](const Context& ctx, const Caller& c, const Args&) -> Output {
        if (Status s = svc->RefreshPrices(ctx.stop); !s) {
          // The service's disabled error passes through unchanged; any other refresh failure
          // becomes 502.
          if (s.error().Is(ai::ErrDisabled)) return s.error();
          return ops::Wrap(502, s.error());
        }
        return view(c);
      },
  });
}

}  // namespace th::ops::catalog
