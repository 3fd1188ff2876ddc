// Runs one script of the official WebAssembly core test suite against the interpreter.
// The script is converted with wabt's wast2json into a temporary directory; the runner
// then plays its commands (modules, register, assert_return, assert_trap, ...) and prints
// the counts. Text-format modules of assert_malformed are skipped: this interpreter reads
// only the binary format. Exit status 0 when nothing failed.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "base/wasm/module.h"
#include "base/wasm/runtime.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tarvel::wasm;
using tarvel::base::Context;

namespace {

// Returns the whole file as raw bytes; a file that cannot be opened yields an empty string, which
// Compile then rejects.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any name other than the six listed falls through to kV128, so an unknown type string is treated
// as a vector.
ValType TypeOf(const std::string& t) {
  if (t == "i32") return ValType::kI32;
  if (t == "i64") return ValType::kI64;
  if (t == "f32") return ValType::kF32;
  if (t == "f64") return ValType::kF64;
  if (t == "funcref") return ValType::kFuncRef;
  if (t == "externref") return ValType::kExternRef;
  return ValType::kV128;
}

// Externref n is carried as n + 1, so that 0 stays null.
Value ParseValue(const json::object& v) {
  Value out;
  out.type = TypeOf(std::string(v.at("type").as_string()));
  // A missing "value" is read as "null", which for reference types gives bits 0.
  std::string s = v.contains("value") ? std::string(v.at("value").as_string()) : "null";
  if (IsRef(out.type)) {
    // For example, externref "0" becomes bits 1, while "null" stays 0.
    out.bits = s == "null" ? 0 : std::stoull(s) + 1;
  } else if (s.rfind("nan:", 0) == 0) {
    out.bits = 0;
  } else {
    // wast2json writes every number as the unsigned decimal of its bit pattern, so floats arrive
    // as bits: f32 1.0 is "1065353216".
    out.bits = std::stoull(s);
  }
  return out;
}

// The types must agree before any bits are compared.
bool Matches(const json::object& want, const Value& got) {
  Value w = ParseValue(want);
  if (w.type != got.type) return false;
  std::string s = want.contains("value") ? std::string(want.at("value").as_string()) : "";
  if (s == "nan:canonical" || s == "nan:arithmetic") {
    bool canonical = s == "nan:canonical";
    if (got.type == ValType::kF32) {
      // The sign bit is cleared first. A canonical NaN must equal 0x7FC00000 exactly, while an
      // arithmetic NaN only needs those bits set, so payloads such as 0x7FC00001 pass.
      uint32_t b = got.i32() & 0x7FFFFFFF;
      return canonical ? b == 0x7FC00000 : (b & 0x7FC00000) == 0x7FC00000;
    }
    uint64_t b = got.bits & 0x7FFFFFFFFFFFFFFFull;
    return canonical ? b == 0x7FF8000000000000ull : (b & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
  }
  // An expected funcref with no value accepts any non-null function, since the script cannot name
  // which one.
  if (got.type == ValType::kFuncRef && s.empty()) return got.bits != 0;  // any non-null function
  // Only the low 32 bits count for 32-bit types, so whatever the upper half of got.bits holds
  // cannot cause a mismatch.
  if (got.type == ValType::kF32 || got.type == ValType::kI32) return (w.bits & 0xFFFFFFFF) == (got.bits & 0xFFFFFFFF);
  return w.bits == got.bits;
}

// Prints the type name and the raw bits in decimal, the same form the JSON uses for expected
// values.
std::string Text(const Value& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s:%llu", ValTypeName(v.type), static_cast<unsigned long long>(v.bits));
  return buf;
}

// Plays the script's commands in order against one Store and one Linker. Modules instantiated
// later can therefore import what earlier ones registered. current_ is the most recent module, and
// named_ holds modules that were given names.
class Runner {
 public:
  // Spectest runs before any command because the scripts' modules import from "spectest".
  Runner(fs::path dir) : dir_(std::move(dir)), store_(Context::Background()) { Spectest(); }

  int Run(const json::array& commands) {
    for (const json::value& c : commands) Command(c.as_object());
    std::printf("passed %d, failed %d, skipped %d\n", passed_, failed_, skipped_);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  void Spectest() {
    // The print functions print nothing: the scripts never look at their output.
    auto print = [](const FuncType&) {
      return [](HostCall&, const uint64_t*, uint64_t*) { return tarvel::base::Ok(); };
    };
    using V = ValType;
    // Each print function gets its own host function with its own signature, so a signature
    // mismatch on import is caught at link time.
    auto def = [&](const char* name, FuncType t) {
      Extern e;
      e.func = store_.NewHostFunction(t, print(t));
      linker_.Define("spectest", name, e);
    };
    def("print", {});
    def("print_i32", {{V::kI32}, {}});
    def("print_i64", {{V::kI64}, {}});
    def("print_f32", {{V::kF32}, {}});
    def("print_f64", {{V::kF64}, {}});
    def("print_i32_f32", {{V::kI32, V::kF32}, {}});
    def("print_f64_f64", {{V::kF64, V::kF64}, {}});
    auto global = [&](const char* name, GlobalType t, uint64_t bits) {
      Extern e;
      e.kind = ExternKind::kGlobal;
      e.global = store_.NewGlobal(t, bits);
      linker_.Define("spectest", name, e);
    };
    global("global_i32", {V::kI32, false}, 666);
    global("global_i64", {V::kI64, false}, 666);
    global("global_f32", {V::kF32, false}, Value::F32(666.6f).bits);
    global("global_f64", {V::kF64, false}, Value::F64(666.6).bits);
    Extern t;
    t.kind = ExternKind::kTable;
    t.table = store_.NewTable(TableType{V::kFuncRef, {10, true, 20}});
    linker_.Define("spectest", "table", t);
    Extern m;
    m.kind = ExternKind::kMemory;
    m.memory = store_.NewMemory(MemoryType{{1, true, 2}});
    (void)m.memory->Grow(1);
    linker_.Define("spectest", "memory", m);
  }

  // Returns void so callers can write return Fail(...) to count the failure and leave the command
  // in one step.
  void Fail(int line, const std::string& what) {
    ++failed_;
    std::printf("line %d: %s\n", line, what.c_str());
  }

  // A compile error returns early through TRY; otherwise the result is instantiation's. The assert
  // commands look at the error code of either.
  tarvel::base::Result<Instance*> Load(const std::string& file) {
    TRY(ModulePtr m, Compile(ReadFile(dir_ / file)));
    return store_.Instantiate(m, linker_);
  }

  // A named module that was never defined gives nullptr, which Act reports as "no module".
  Instance* Target(const json::object& action) {
    if (action.contains("module")) {
      auto it = named_.find(std::string(action.at("module").as_string()));
      return it == named_.end() ? nullptr : it->second;
    }
    return current_;
  }

  tarvel::base::Result<std::vector<Value>> Act(const json::object& action) {
    Instance* inst = Target(action);
    if (!inst) return tarvel::base::Error("no module");
    std::string field(action.at("field").as_string());
    const Extern* e = inst->Find(field);
    if (!e) return tarvel::base::Error("no export " + field);
    if (std::string(action.at("type").as_string()) == "get") {
      if (e->kind != ExternKind::kGlobal) return tarvel::base::Error("not a global");
      // A get returns the global's declared type with its current bits, as one result.
      return std::vector<Value>{Value{e->global->type.type, e->global->bits}};
    }
    if (e->kind != ExternKind::kFunc) return tarvel::base::Error("not a function");
    std::vector<Value> args;
    for (const json::value& a : action.at("args").as_array()) args.push_back(ParseValue(a.as_object()));
    // Arguments keep the order they have in the JSON and are parsed as ParseValue does expected
    // values.
    return store_.Invoke(e->func, args);
  }

  void Command(const json::object& c) {
    std::string type(c.at("type").as_string());
    int line = static_cast<int>(c.at("line").as_int64());
    if (type == "module") {
      auto r = Load(std::string(c.at("filename").as_string()));
      if (!r.ok()) {
        // Clearing current_ makes later actions on this module fail with "no module" instead of
        // running against the previous one.
        current_ = nullptr;
        return Fail(line, "module: " + r.error().message());
      }
      current_ = *r;
      if (c.contains("name")) named_[std::string(c.at("name").as_string())] = current_;
      ++passed_;
    } else if (type == "register") {
      // An unknown name makes operator[] insert a null entry, which the check below reports.
      Instance* inst = c.contains("name") ? named_[std::string(c.at("name").as_string())] : current_;
      if (!inst) return Fail(line, "register: no module");
      // From here on, later modules can import this instance's exports under the "as" name.
      linker_.DefineInstance(std::string(c.at("as").as_string()), *inst);
    } else if (type == "action") {
      auto r = Act(c.at("action").as_object());
      if (!r.ok()) return Fail(line, "action: " + r.error().message());
      ++passed_;
    } else if (type == "assert_return") {
      auto r = Act(c.at("action").as_object());
      if (!r.ok()) return Fail(line, "assert_return: " + r.error().message());
      const json::array& want = c.at("expected").as_array();
      if (want.size() != r->size()) return Fail(line, "assert_return: result count");
      for (size_t i = 0; i < want.size(); ++i)
        if (!Matches(want[i].as_object(), (*r)[i]))
          return Fail(line, "assert_return: result " + std::to_string(i) + " is " + Text((*r)[i]) + ", want " +
                                json::serialize(want[i]));
      ++passed_;
    } else if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = Act(c.at("action").as_object());
      std::string want(c.at("text").as_string());
      // Success where a trap was wanted counts as a failure.
      if (r.ok()) return Fail(line, type + ": no trap, want " + want);
      const char* code = type == "assert_trap" ? kTrap : kExhausted;
      // Both the error code and the text must agree. The expected text only has to start with the
      // engine's message, so "out of bounds" matches "out of bounds memory access".
      if (r.error().code() != code || want.rfind(r.error().message(), 0) != 0)
        return Fail(line, type + ": " + r.error().message() + ", want " + want);
      ++passed_;
    } else if (type == "assert_invalid" || type == "assert_malformed") {
      // Text-format modules cannot be read by this interpreter, so they count as skipped rather
      // than failed.
      if (std::string(c.at("module_type").as_string()) != "binary") {
        ++skipped_;
        return;
      }
      auto r = Compile(ReadFile(dir_ / std::string(c.at("filename").as_string())));
      if (r.ok()) return Fail(line, type + ": accepted, want " + std::string(c.at("text").as_string()));
      const char* code = type == "assert_invalid" ? kInvalid : kMalformed;
      // Only the code is compared for these, not the message text.
      if (r.error().code() != code)
        return Fail(line, type + ": " + r.error().message() + " (" + r.error().code() + "), want " +
                              std::string(c.at("text").as_string()));
      ++passed_;
    } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto r = Load(std::string(c.at("filename").as_string()));
      if (r.ok()) return Fail(line, type + ": instantiated, want " + std::string(c.at("text").as_string()));
      // An uninstantiable module is expected to fail with a trap during instantiation. An
      // unlinkable one is expected to fail at import resolution.
      const char* code = type == "assert_unlinkable" ? kLink : kTrap;
      if (r.error().code() != code) return Fail(line, type + ": " + r.error().message());
      ++passed_;
    } else {
      // Any command type not handled above is counted as a failure rather than ignored.
      Fail(line, "unknown command " + type);
    }
  }

  fs::path dir_;
  Store store_;
  Linker linker_;
  Instance* current_ = nullptr;
  std::map<std::string, Instance*> named_;
  int passed_ = 0, failed_ = 0, skipped_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wasm_spec_runner SCRIPT.wast\n");
    // Exit status 2 marks a setup problem, kept apart from 1, which means some command failed.
    return 2;
  }
  fs::path wast = argv[1];
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/wasm-spec-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  fs::path dir = tmpl;
  // The module files that wast2json writes beside this JSON are named relative to dir, which is
  // why Runner gets dir.
  std::string json_path = (dir / (wast.stem().string() + ".json")).string();
  // The first attempt disables SIMD, and the retry below enables it.
  std::string cmd = "wast2json --enable-all --disable-simd '" + wast.string() + "' -o '" + json_path + "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    // Scripts written for the vector instructions do not convert without them.
    cmd = "wast2json --enable-all '" + wast.string() + "' -o '" + json_path + "' 2>&1";
    rc = std::system(cmd.c_str());
  }
  if (rc != 0) {
    std::fprintf(stderr, "wast2json failed on %s\n", wast.c_str());
    // The temporary directory is removed on every exit path after it has been made.
    fs::remove_all(dir);
    return 2;
  }
  json::value doc = json::parse(ReadFile(json_path));
  // Runner's result becomes the exit status: 0 only when no command failed.
  int result = Runner(dir).Run(doc.at("commands").as_array());
  fs::remove_all(dir);
  return result;
}
