#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "reporting/Broker.h"

namespace {

using orv::reporting::Broker;

// What URLs yield, or how their refusal begins.
std::string read(const std::vector<std::string>& urls) {
  const std::string url = urls.empty() ? "" : urls.front();
  try {
    const Broker broker = urls.size() == 1 ? Broker::parse(url) : Broker::parseAll(urls);
    std::string text = broker.isEncrypted ? "TLS to " : "";
    for (const auto& [host, port] : broker.addresses) {
      if (&host != &broker.addresses.front().host) text += ", ";
      text += host + " at " + std::to_string(port);
    }
    return text + (broker.user.empty() ? "" : " as " + broker.user);
  } catch (const std::invalid_argument& refusal) {
    const std::string text = refusal.what();
    return text.substr(0, text.find(" in the broker's URL '" + url +
                                    "'; it reads mqtt://[USER@]HOST[:PORT] or mqtts://..."));
  }
}

TEST(Broker, IsReadFromItsUrl) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"host at 1883", {"mqtt://host"}},
      {"TLS to host at 8883", {"mqtts://host"}},
      {"host at 65535", {"mqtt://host:65535"}},
      {"TLS to 10.0.0.1 at 1 as me", {"mqtts://me@10.0.0.1:1"}},
      {"host at 1883 as me@hall", {"mqtt://me@hall@host"}},
      {"2001:db8::1 at 1883", {"mqtt://[2001:db8::1]"}},
      {"TLS to ::1 at 99 as me", {"mqtts://me@[::1]:99"}},
      {"A password does not belong in the URL of a broker",
       {"mqtt://me:secret@host", "mqtt://me:secret@[::1]:99", "mqtt://:@host", "me:secret@host"}},
      {"No known scheme", {"", "host", "mqtt:host", "http://host"}},
      {"No host", {"mqtt://", "mqtt://me@:99", "mqtt://[]", "mqtt://host/path", "mqtt://ho st"}},
      {"No ]", {"mqtt://[::1"}},
      {"No port",
       {"mqtt://[::1]99", "mqtt://host:", "mqtt://host:0", "mqtt://host:65536", "mqtt://host:99x",
        "mqtt://2001:db8::1"}},
  };
  for (const auto& [result, urls] : table) {
    for (const std::string& url : urls) EXPECT_EQ(read({url}), result) << url;
  }
  const std::string mixed =
      "Brokers that stand in for each other have one user, and all or none of "
      "them mqtts://: '";
  EXPECT_EQ(read({"mqtts://me@a", "mqtts://me@[::1]:9"}), "TLS to a at 8883, ::1 at 9 as me");
  EXPECT_EQ(read({"mqtt://a", "mqtts://b"}), mixed + "mqtt://a', 'mqtts://b'");
  EXPECT_EQ(read({"mqtt://me@a", "mqtt://b"}), mixed + "mqtt://me@a', 'mqtt://b'");
  EXPECT_EQ(read({}), "There is no URL of a broker");
}

}  // namespace
