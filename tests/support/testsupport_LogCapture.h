#pragma once

// Collects the library's log lines at the most detailed level while it
// lives (header-only: for test programs that link the library).

#include <mutex>
#include <string>

#include "core/runtime/Logger.h"

namespace qeltest {

class LogCapture : public Tessaron::QELDesktopSDK::LogTarget {
 public:
  LogCapture() {
    auto* logger = Tessaron::QELDesktopSDK::Logger::GetInstance();
    logger->SetLevel(Tessaron::QELDesktopSDK::kLogDev);
    logger->AddTarget("qeltest-capture", this, false);
  }
  ~LogCapture() override { Tessaron::QELDesktopSDK::Logger::GetInstance()->RemoveTarget(this); }
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(m_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_;
};

}  // namespace qeltest
