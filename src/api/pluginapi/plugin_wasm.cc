// The WebAssembly plugin host (plugin_wasm.h): the launch, the run thread, the host
// module "tarvel" and its replies, and the instance's handle.
#include "api/pluginapi/plugin_wasm.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json.h"
#include "base/wasm/module.h"
#include "base/wasm/runtime.h"
#include "base/wasm/wasi.h"
#include "plugins/launcher.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kCallMax = 262144;
constexpr std::size_t kReplyMax = 4194304;
constexpr std::int64_t kDefaultMemoryMB = 128;
constexpr std::uint32_t kPagesPerMB = 16;  // of 64 KiB
constexpr std::int64_t kMaxMemoryMB = 4096;  // the whole 32-bit address space

// Writes v with the members of every object in byte order of their keys (the last of
// duplicate keys wins), numbers as their literals.
void writeSorted(base::JsonWriter& w, const base::Json& v) {
  if (v.is_object()) {
    std::map<std::string_view, const base::Json*> members;
    for (const base::JsonMember& m : v.members()) members[m.key] = &m.value;
    w.BeginObject();
    for (const auto& [key, value] : members) {
      w.Key(key);
      writeSorted(w, *value);
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const base::Json& item : v.items()) writeSorted(w, item);
    w.EndArray();
  } else {
    w.Value(v);
  }
}

std::string errorReply(std::string_view code, std::string_view message, int status) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Field("code", code);
  w.Field("message", message);
  w.Field("status", status);
  w.EndObject();
  w.EndObject();
  return w.text();
}

// The reply bytes a module takes for an answer.
std::string encodeReply(const CallAnswer& answer) {
  if (!answer.ok()) return errorReply(answer.Code, answer.Message, answer.Status);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("result");
  writeSorted(w, answer.Result);
  w.EndObject();
  base::Result<std::string> text = w.Finish();
  if (!text.ok() || text->size() > kReplyMax)
    return errorReply("failed", "the result is too large for a wasm plugin", 500);
  return std::move(text).value();
}

// The host side of one instance's "tarvel" module. Used only on the instance's run
// thread, inside the module's own execution, so nothing here needs a lock.
class WasmHost {
 public:
  WasmHost(Server& s, plugins::SessionPtr session, base::Context ctx)
      : s_(s), session_(std::move(session)), ctx_(std::move(ctx)) {}

  // call: the reply to the request at [ptr, ptr+len) becomes the pending one (replacing
  // one not taken); returns its length.
  std::uint32_t Call(wasm::HostCall& c, std::uint32_t ptr, std::uint32_t len) {
    pending_ = answer(c, ptr, len);
    return static_cast<std::uint32_t>(pending_.size());
  }

  // take: the pending reply at ptr, when it fits in memory; it is gone either way.
  void Take(wasm::HostCall& c, std::uint32_t ptr) {
    wasm::Memory* mem = c.memory();
    if (std::uint8_t* at = mem != nullptr ? mem->Range(ptr, pending_.size()) : nullptr)
      std::memcpy(at, pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  std::string answer(wasm::HostCall& c, std::uint32_t ptr, std::uint32_t len) {
    if (len > kCallMax) return errorReply("bad_request", "a call is at most 256 KB", 413);
    wasm::Memory* mem = c.memory();
    const std::uint8_t* bytes = mem != nullptr ? mem->Range(ptr, len) : nullptr;
    if (bytes == nullptr) return errorReply("bad_request", "the call is outside the module's memory", 400);
    base::Result<CallRequest> call =
        decodeCallRequest(std::string_view(reinterpret_cast<const char*>(bytes), len));
    if (!call.ok()) return errorReply("bad_request", kBadCallRequest, 400);
    return encodeReply(answerCall(s_, ctx_, session_, std::move(call).value()));
  }

  Server& s_;
  const plugins::SessionPtr session_;
  const base::Context ctx_;  // the instance's
  std::string pending_;      // the reply not yet taken; empty when there is none
};

// Everything one running module has, owned by its run thread and closed with it. The
// store's host functions point into wasi and host, so the store goes first.
struct Instance {
  wasm::ModulePtr module;
  std::unique_ptr<WasmHost> host;
  std::unique_ptr<wasm::Wasi> wasi;
  std::unique_ptr<wasm::Store> store;
  wasm::Linker linker;
  base::UniqueFd out;  // the writing end of the output pipe
  std::thread reader;  // drains the pipe into the plugin's log

  ~Instance() {
    store.reset();
    out.Reset();  // the reader takes the last lines and ends
    if (reader.joinable()) reader.join();
  }
};

// The handle of one instance.
class WasmProcess : public plugins::Process {
 public:
  explicit WasmProcess(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~WasmProcess() override {
    cancel_();
    if (run_.joinable()) run_.join();
  }

  void Start(std::unique_ptr<Instance> inst) {
    run_ = std::thread([this, inst = std::move(inst)]() mutable { deliver(run(std::move(inst))); });
  }

  void Kill() override { cancel_(); }

  base::Status Wait() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_.has_value(); });
    return *done_;
  }

 private:
  static base::Status run(std::unique_ptr<Instance> inst) {
    ::pthread_setname_np(::pthread_self(), "wasm-run");
    base::Status result;
    base::Result<wasm::Instance*> instance = inst->store->Instantiate(inst->module, inst->linker);
    if (!instance.ok()) {
      result = instance.error();
    } else {
      result = inst->wasi->RunStart(*inst->store, *instance);
    }
    if (inst->wasi->exit_code() == 0) result = base::Error("the module exited");
    inst.reset();  // the runtime closed, and the module's last output lines logged
    return result;
  }

  void deliver(base::Status result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = std::move(result);
    }
    cv_.notify_all();
  }

  const std::function<void()> cancel_;
  std::thread run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> done_;  // guarded by mu_; the run's result, set once
};

// Writes all of bytes to fd; what cannot be written (the reader is gone) is dropped.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

base::Result<plugins::ProcessPtr> launchWasmPlugin(Server& s, const base::Context& ctx,
                                                   const plugins::SessionPtr& session, const std::string& modulePath,
                                                   const plugins::Limits& limits) {
  TRY(std::string bytes, base::ReadFile(modulePath));
  auto inst = std::make_unique<Instance>();
  base::Result<wasm::ModulePtr> module = wasm::ModuleCache::Shared().Compile(bytes);
  if (!module.ok()) return base::Error("not a WebAssembly module Core can run: " + module.error().message());
  inst->module = std::move(module).value();

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    return base::Error(std::string("cannot make the module's output pipe: ") + std::strerror(errno));
  base::UniqueFd in(pipe[0]);
  inst->out.Reset(pipe[1]);

  auto [instanceCtx, cancel] = base::Context::WithCancel(ctx);
  wasm::StoreConfig config;
  const std::int64_t memoryMB = limits.MemoryMB > 0 ? limits.MemoryMB : kDefaultMemoryMB;
  config.max_memory_pages = static_cast<std::uint32_t>(std::min<std::int64_t>(memoryMB, kMaxMemoryMB)) * kPagesPerMB;
  inst->store = std::make_unique<wasm::Store>(instanceCtx, config);

  wasm::WasiConfig wasi;
  wasi.env = {{"TARVEL_PLUGIN_ID", session->ID()}, {"TARVEL_PLUGIN_VERSION", session->Version()}};
  wasi.output = [fd = inst->out.get()](int, std::string_view b) { writeAll(fd, b); };
  inst->wasi = std::make_unique<wasm::Wasi>(std::move(wasi));
  inst->wasi->AddTo(*inst->store, inst->linker);

  inst->host = std::make_unique<WasmHost>(s, session, instanceCtx);
  using wasm::ValType;
  WasmHost* host = inst->host.get();
  wasm::Extern call, take;
  call.func = inst->store->NewHostFunction(
      wasm::FuncType{{ValType::kI32, ValType::kI32}, {ValType::kI32}},
      [host](wasm::HostCall& c, const std::uint64_t* args, std::uint64_t* results) {
        results[0] = host->Call(c, static_cast<std::uint32_t>(args[0]), static_cast<std::uint32_t>(args[1]));
        return base::Ok();
      });
  take.func = inst->store->NewHostFunction(wasm::FuncType{{ValType::kI32}, {}},
                                           [host](wasm::HostCall& c, const std::uint64_t* args, std::uint64_t*) {
                                             host->Take(c, static_cast<std::uint32_t>(args[0]));
                                             return base::Ok();
                                           });
  inst->linker.Define("tarvel", "call", call);
  inst->linker.Define("tarvel", "take", take);

  inst->reader = std::thread([fd = std::move(in), sink = plugins::pluginLogSink(*s.Plugins, *session)] {
    ::pthread_setname_np(::pthread_self(), "wasm-out");
    plugins::drainPluginOutput(fd.get(), sink);
  });

  auto proc = std::make_unique<WasmProcess>(std::move(cancel));
  proc->Start(std::move(inst));
  return plugins::ProcessPtr(std::move(proc));
}

}  // namespace tarvel::api
