#include "engines/oracle/locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/redact.h"
#include "engines/oracle/client_folder.h"
#include "engines/oracle/oci_client.h"

namespace zv::engines::oracle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstantClientPrefix = "instantclient";
// A failed load is tried again at the next connection, so installing needs
// no restart; the variable is read from the program's own environment.
constexpr std::string_view kInstallAction =
    "Install Oracle Instant Client (Basic or Basic Light) and connect again, or start Zorvantis "
    "with ZORVANTIS_ORACLE_CLIENT set to the folder that contains it.";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The numbers of a version text ("21_1", "19.8"); empty when it holds
// anything but digits and separators.
std::vector<unsigned long> version_numbers(std::string_view text) {
  std::vector<unsigned long> out;
  unsigned long current = 0;
  bool in_number = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (current > 100'000'000) return {};
      current = current * 10 + static_cast<unsigned long>(c - '0');
      in_number = true;
    } else if ((c == '_' || c == '.') && in_number) {
      out.push_back(current);
      current = 0;
      in_number = false;
    } else {
      return {};
    }
  }
  if (!in_number) return {};
  out.push_back(current);
  return out;
}

std::vector<unsigned long> instantclient_version(const std::string& name) {
  std::string_view rest =
      std::string_view(name).substr(std::min(name.size(), kInstantClientPrefix.size()));
  if (rest.empty() || rest.front() != '_') return {};
  return version_numbers(rest.substr(1));
}

bool has_library(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / kClientLibraryName, ec);
}

// The "instantclient*" entries of `base` (exact lower-case prefix, at least 13
// characters), newest first.
std::vector<fs::path> instantclient_entries(const fs::path& base) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() >= kInstantClientPrefix.size() && name.starts_with(kInstantClientPrefix))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end(), newer_instantclient);
  std::vector<fs::path> out;
  for (auto& n : names) out.push_back(base / n);
  return out;
}

std::vector<fs::path> versioned_entries(const fs::path& base) {
  std::vector<std::pair<std::vector<unsigned long>, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto v = version_numbers(name);
    if (!v.empty()) found.emplace_back(std::move(v), std::move(name));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [v, n] : found) out.push_back(base / n / "client64" / "lib");
  return out;
}

std::optional<std::string> refuse_path(const fs::path& path, const char* what) {
  return refuse_shared_path(path.string(), what);
}

core::Error load_failure(std::string_view text) {
  core::Error e = core::Error::unsupported(
      fmt::format("The Oracle client library could not be loaded: {}", text));
  e.action = std::string(kInstallAction);
  return e;
}

// A client was found in `folder` but is not whole or not loadable: the advice
// is about that folder, not to install what is already there.
core::Error folder_failure(std::string_view text, const std::string& folder) {
  core::Error e = core::Error::unsupported(
      fmt::format("The Oracle client library could not be loaded: {}", text));
  e.action = fmt::format(
      "Unpack the whole Instant Client Basic (or Basic Light) package for 64-bit Linux into {}, "
      "or set ZORVANTIS_ORACLE_CLIENT to a folder that holds all of it, and connect again.",
      folder);
  return e;
}

}  // namespace

std::optional<core::Error> client_variable_refusal(const LocatorInputs& inputs) {
  if (!inputs.client_folder || has_library(*inputs.client_folder)) return std::nullopt;
  // Going on with the search would load some other client in the user's name.
  core::Error e = core::Error::unsupported(fmt::format(
      "The Oracle client library could not be loaded: ZORVANTIS_ORACLE_CLIENT names {}, which "
      "holds no {}.",
      *inputs.client_folder, kClientLibraryName));
  e.action = fmt::format(
      "Set ZORVANTIS_ORACLE_CLIENT to the folder that holds {}, or unset it to search the usual "
      "folders, and start Zorvantis again.",
      kClientLibraryName);
  return e;
}

LocatorInputs LocatorInputs::from_environment() {
  LocatorInputs in;
  in.client_folder = env("ZORVANTIS_ORACLE_CLIENT");
  // An empty variable is one left unset.
  if (in.client_folder && in.client_folder->empty()) in.client_folder.reset();
  in.home = env("HOME");
  return in;
}

bool newer_instantclient(const std::string& a, const std::string& b) {
  auto va = instantclient_version(a);
  auto vb = instantclient_version(b);
  if (va != vb) return va > vb;  // an empty version compares lowest
  return a > b;
}

ClientSearch search_client_folders(const LocatorInputs& in) {
  ClientSearch out;
  if (in.client_folder && has_library(*in.client_folder))
    out.candidates.push_back(*in.client_folder);
  if (in.home) {
    const fs::path home(*in.home);
    for (const fs::path& base : {home / "Downloads", home / "lib", home}) {
      for (const auto& p : instantclient_entries(base))
        if (has_library(p)) out.candidates.push_back(p.string());
    }
  }
  for (const auto& base : in.instantclient_bases)
    for (const auto& p : instantclient_entries(base))
      if (has_library(p)) out.candidates.push_back(p.string());
  for (const auto& base : in.versioned_bases)
    for (const auto& p : versioned_entries(base))
      if (has_library(p)) out.candidates.push_back(p.string());
  return out;
}

std::optional<std::string> refuse_library_folder(const std::string& folder) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return fmt::format("the folder {} cannot be resolved", folder);
  if (auto why = refuse_path(real_folder, "folder")) return why;
  const fs::path real_file = fs::canonical(real_folder / kClientLibraryName, ec);
  if (ec) return fmt::format("the library in {} cannot be resolved", folder);
  if (auto why = refuse_path(real_file.parent_path(), "folder")) return why;
  return refuse_path(real_file, "library");
}

core::Result<std::shared_ptr<Client>> locate_client_library(const LocatorInputs& inputs) {
  if (auto refused = client_variable_refusal(inputs)) return std::unexpected(*refused);
  const ClientSearch search = search_client_folders(inputs);
  std::vector<std::string> refusals;
  for (const auto& folder : search.candidates) {
    if (auto why = refuse_library_folder(folder)) {
      spdlog::warn("Oracle client in {} not loaded: {}", folder, *why);
      refusals.push_back(*why);
      continue;
    }
    if (auto why = load_client_folder(folder, kClientLibraryName))
      return std::unexpected(folder_failure(*why, folder));
    std::error_code ec;
    const std::string file = fs::canonical(fs::path(folder) / kClientLibraryName, ec).string();
    spdlog::info("loading the Oracle client library {}", file);
    auto client = load_oci_client(file);
    if (!client) return std::unexpected(folder_failure(client.error().message, folder));
    return *client;
  }
  if (inputs.default_search) {
    auto client = load_oci_client("");
    if (client) {
      spdlog::info("loaded the Oracle client library through the default search");
      return *client;
    }
    std::string text = client.error().message;
    for (const auto& r : refusals) text += "; " + r;
    return std::unexpected(load_failure(text));
  }
  std::string text = "DPI-1047: Cannot locate a 64-bit Oracle Client library";
  for (const auto& r : refusals) text += "; " + r;
  return std::unexpected(load_failure(text));
}

namespace {

std::mutex g_load_mu;
std::shared_ptr<Client> g_loaded;  // guarded by g_load_mu; set once, never cleared

}  // namespace

core::Result<std::shared_ptr<Client>> ensure_client_library(const LocatorInputs& inputs) {
  std::lock_guard lock(g_load_mu);
  if (g_loaded) return g_loaded;
  auto client = locate_client_library(inputs);
  if (!client) return client;
  g_loaded = *client;
  return g_loaded;
}

bool client_library_loaded() {
  std::lock_guard lock(g_load_mu);
  return g_loaded != nullptr;
}

std::optional<std::string> find_client_library(const LocatorInputs& inputs) {
  if (client_variable_refusal(inputs)) return std::nullopt;
  const ClientSearch search = search_client_folders(inputs);
  if (!search.candidates.empty()) return search.candidates.front();
  if (inputs.default_search && on_system_library_path(kClientLibraryName))
    return std::string(kClientLibraryName);
  return std::nullopt;
}

core::Error client_library_missing(const LocatorInputs& inputs) {
  if (auto refused = client_variable_refusal(inputs)) return *refused;
  std::string where = "ZORVANTIS_ORACLE_CLIENT";
  if (inputs.home) where += ", the instantclient folders of ~/Downloads, ~/lib and ~";
  for (const auto& base : inputs.instantclient_bases) where += ", " + base + "/instantclient*";
  for (const auto& base : inputs.versioned_bases) where += ", " + base + "/*/client64/lib";
  if (inputs.default_search) where += " or the system's library path";
  return load_failure(fmt::format(
      "DPI-1047: Cannot locate a 64-bit Oracle Client library: no {} in {}", kClientLibraryName,
      where));
}

core::Result<std::shared_ptr<Client>> ensure_client_library() {
  return ensure_client_library(LocatorInputs::from_environment());
}

}  // namespace zv::engines::oracle
