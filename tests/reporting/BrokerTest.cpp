#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "reporting/Broker.h"

namespace {

using orv::reporting::Broker;

// What a URL yields, or how its refusal begins.
std::string read(const std::string& url) {
  try {
    const Broker broker = Broker::parse(url);
    return (broker.isEncrypted ? "TLS to " : "") + broker.host + " at " +
           std::to_string(broker.port) + (broker.user.empty() ? "" : " as " + broker.user);
  } catch (const std::invalid_argument& refusal) {
    const std::string text = refusal.what();
    return text.substr(0, text.find(" in the broker's URL '" + url + "';"));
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
    for (const std::string& url : urls) EXPECT_EQ(read(url), result) << url;
  }
}

}  // namespace
