/*
 * Decides whether the host a request names is served. hostAdmitted picks the name out of the
 * request and hostAllowed tests it against a HostRule, which processHostRule builds once from the
 * host name, the environment and resolv.conf. Names on both sides are lower-cased without a final
 * dot, so plain comparison is enough. A refusal is answered separately, by refuseHost.
 */
#include "service/http/host_rule.hpp"

#include <boost/asio/ip/host_name.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "service/http/field_text.hpp"

namespace cindra::service {

namespace {

bool allDigits(std::string_view s) {
  // Empty text passes, which is how an authority without a port gets through hostOfAuthority.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isAddress(std::string_view host) {
  boost::system::error_code error;
  (void)asio::ip::make_address(std::string(host), error);
  return !error;
}

std::string_view firstLabel(std::string_view name) {
  return name.substr(0, name.find('.'));
}

// The authority of an absolute-form target ("http://board:6969/devices"),
// which stands in for Host when a client sends one.
std::optional<std::string_view> targetAuthority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  auto uri = splitSchemeAuthority(target);
  if (!uri) return std::nullopt;
  return uri->Authority;
}

}  // namespace

std::optional<std::string> hostOfAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    // Only a port may follow the bracket, so "[::1]x" is rejected.
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    // In "[::1]:6969" the bracket closes at index 4, so three characters from index 1 give "::1".
    host = host.substr(1, close - 1);
    // Brackets hold an IPv6 address and nothing else.
    boost::system::error_code error;
    (void)asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // The port is checked for digits only and then dropped; its range plays no part.
  if (!allDigits(port) || host.empty()) return std::nullopt;
  std::string name = text::toLowerASCII(host);
  // "board." is the same name as "board", written as fully qualified.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

std::vector<std::string> parseResolverDomains(std::string_view resolvConf) {
  std::vector<std::string> domains;
  for (std::string_view line : text::scanLines(resolvConf, text::toolOutputLines)) {
    auto parts = text::fields(line);
    // Other settings and comment lines fail this test on their first word.
    if (parts.empty() || (parts[0] != "search" && parts[0] != "domain")) continue;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view part = parts[i];
      // A comment sign ends the list of names on this line.
      if (part.starts_with('#') || part.starts_with(';')) break;
      std::string name = text::toLowerASCII(part);
      while (!name.empty() && name.back() == '.') name.pop_back();
      while (!name.empty() && name.front() == '.') name.erase(0, 1);
      // A lone "." is empty by now and would add an empty suffix.
      if (!name.empty()) domains.push_back(std::move(name));
    }
  }
  return domains;
}

HostRule makeHostRule(std::string_view machineName, std::string_view allowedHosts,
                      std::string_view resolvConf) {
  HostRule rule;
  std::string machine = text::toLowerASCII(trimWhiteSpace(machineName));
  while (!machine.empty() && machine.back() == '.') machine.pop_back();
  rule.MachineName = std::string(firstLabel(machine));
  for (std::string_view suffix : localSuffixes) rule.Suffixes.emplace_back(suffix);
  // Final dots are already cut, so a dot here separates the name from a domain:
  // "board.lan.example" gives the machine name "board" and the suffix "lan.example".
  if (std::size_t dot = machine.find('.'); dot != std::string::npos && dot + 1 < machine.size())
    rule.Suffixes.push_back(machine.substr(dot + 1));
  for (std::string& domain : parseResolverDomains(resolvConf))
    rule.Suffixes.push_back(std::move(domain));
  // An empty entry names no host and is passed over.
  for (std::string_view entry : fieldListItems(allowedHosts)) {
    // Tested first, because hostOfAuthority would accept "*" as an ordinary name. Entries it
    // cannot parse are skipped.
    if (entry == "*") {
      rule.AllowEvery = true;
    } else if (auto name = hostOfAuthority(entry)) {
      rule.Allowed.push_back(std::move(*name));
    }
  }
  return rule;
}

bool hostAllowed(const HostRule& rule, const std::optional<std::string_view>& host) {
  if (rule.AllowEvery || !host) return true;
  auto name = hostOfAuthority(*host);
  // A Host that is present but malformed is refused, unlike a missing one.
  if (!name) return false;
  if (isAddress(*name) || *name == "localhost") return true;
  std::string_view first = firstLabel(*name);
  // Without the check for an empty machine name, ".lan" would match: its first label is empty and
  // "lan" is a suffix.
  if (!rule.MachineName.empty() && first == rule.MachineName) {
    if (first.size() == name->size()) return true;
    // Everything after the first label must equal one suffix: "board.home.arpa" leaves
    // "home.arpa", which matches, while "board.other.lan" leaves "other.lan", which the suffix
    // "lan" does not cover.
    std::string_view rest = std::string_view(*name).substr(first.size() + 1);
    for (const std::string& suffix : rule.Suffixes)
      if (rest == suffix) return true;
  }
  for (const std::string& allowed : rule.Allowed)
    if (*name == allowed) return true;
  return false;
}

const HostRule& processHostRule() {
  // A local static is initialised once, even with concurrent first calls, so later changes to the
  // environment or the file have no effect.
  static const HostRule rule = [] {
    boost::system::error_code error;
    std::string machine = asio::ip::host_name(error);
    const char* allowed = std::getenv(std::string(allowedHostsVariable).c_str());
    const char* etc = std::getenv(std::string(etcRootVariable).c_str());
    // A variable that is set but empty counts as unset.
    std::string root = etc != nullptr && *etc != '\0' ? etc : "/etc";
    std::string resolvConf;
    // Not there (as on Windows) is no domain.
    if (std::ifstream file(root + "/resolv.conf", std::ios::binary); file) {
      std::ostringstream text;
      text << file.rdbuf();
      resolvConf = text.str();
    }
    // If the host name cannot be read, the machine name stays empty and hostAllowed skips that
    // comparison.
    return makeHostRule(error ? std::string() : machine, allowed != nullptr ? allowed : "",
                        resolvConf);
  }();
  return rule;
}

bool hostAdmitted(const Context& context) {
  // The target's authority wins over the Host field; with neither, host stays empty and the
  // request is served.
  std::optional<std::string_view> host = targetAuthority(context.request.target());
  if (!host) {
    if (auto field = context.request.find(http::field::host); field != context.request.end())
      host = field->value();
  }
  return hostAllowed(processHostRule(), host);
}

asio::awaitable<void> refuseHost(Context& context) {
  // Sent through respond, so it claims the header like any other answer and leaves keep-alive to
  // the usual rules.
  co_await context.respond(403, "text/plain; charset=utf-8",
                           "403 Forbidden: this host name is not served; list it in " +
                               std::string(allowedHostsVariable) + " to allow it\n");
}

}  // namespace cindra::service
