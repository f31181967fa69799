#include "lumeric/base/logging.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace lumeric {
namespace {

class RecordingSink : public LogSink {
 public:
  void OnLogMessage(const std::string& message) override { plain.push_back(message); }
  void OnLogMessage(const std::string& message, LoggingSeverity severity) override {
    lines.emplace_back(message, severity);
  }
  std::vector<std::pair<std::string, LoggingSeverity>> lines;
  std::vector<std::string> plain;
};

TEST(LoggingTest, SinksGetFinishedLinesFromTheirMinimumSeverityOn) {
  RecordingSink all, errors;
  LogMessage::AddLogToStream(&all, LS_VERBOSE);
  LogMessage::AddLogToStream(&errors, LS_ERROR);
  LUM_LOG(LS_VERBOSE) << "RtcRuntime()";
  LUM_LOG(LS_WARNING) << "value " << 3;
  errno = 12;
  LUM_LOG_ERRNO(LS_ERROR) << "Failed to create PeerConnectionFactory";
  LogMessage::RemoveLogToStream(&all);
  LogMessage::RemoveLogToStream(&errors);
  LUM_LOG(LS_ERROR) << "after removal";

  ASSERT_EQ(all.lines.size(), 3u);
  EXPECT_EQ(all.lines[0].second, LS_VERBOSE);
  EXPECT_NE(all.lines[0].first.find("RtcRuntime()\n"), std::string::npos);
  EXPECT_EQ(all.lines[0].first.back(), '\n');
  EXPECT_NE(all.lines[1].first.find("value 3"), std::string::npos);
  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_EQ(errors.lines[0].second, LS_ERROR);
  EXPECT_NE(errors.lines[0].first.find("Failed to create PeerConnectionFactory: [12]\n"),
            std::string::npos);
  EXPECT_TRUE(all.plain.empty());
}

TEST(LoggingTest, NothingIsFormattedWithoutASink) {
  EXPECT_EQ(LogMessage::MinSeverity(), LS_NONE);
  int evaluated = 0;
  auto side_effect = [&] { return ++evaluated; };
  LUM_LOG(LS_ERROR) << side_effect();
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace lumeric
