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
  const std::string password = "A password does not belong in the URL of a broker";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"mqtt://host", "host at 1883"},
      {"mqtts://host", "TLS to host at 8883"},
      {"mqtt://host:65535", "host at 65535"},
      {"mqtts://me@10.0.0.1:1", "TLS to 10.0.0.1 at 1 as me"},
      {"mqtt://me@hall@host", "host at 1883 as me@hall"},
      {"mqtt://[2001:db8::1]", "2001:db8::1 at 1883"},
      {"mqtts://me@[::1]:99", "TLS to ::1 at 99 as me"},
      {"mqtt://me:secret@host", password},
      {"mqtt://me:secret@[::1]:99", password},
      {"mqtt://:@host", password},
      {"me:secret@host", password},
      {"", "No known scheme"},
      {"host", "No known scheme"},
      {"mqtt:host", "No known scheme"},
      {"http://host", "No known scheme"},
      {"mqtt://", "No host"},
      {"mqtt://me@:99", "No host"},
      {"mqtt://[]", "No host"},
      {"mqtt://host/path", "No host"},
      {"mqtt://ho st", "No host"},
      {"mqtt://[::1", "No ]"},
      {"mqtt://[::1]99", "No port"},
      {"mqtt://host:", "No port"},
      {"mqtt://host:0", "No port"},
      {"mqtt://host:65536", "No port"},
      {"mqtt://host:99x", "No port"},
      {"mqtt://2001:db8::1", "No port"},
  };
  for (const auto& [url, result] : table) EXPECT_EQ(read(url), result) << url;
}

}  // namespace
