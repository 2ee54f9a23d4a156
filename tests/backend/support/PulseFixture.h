#pragma once
// A fixture for tests on a PulseAudio daemon of their own: the daemon, PULSE_SERVER naming it
// for the test's time, and null sinks to record the monitors of.
//
//   using PulseTest = Quolin::Test::PulseFixture;
//   TEST_F(PulseTest, ...) { LoadNullSink("speaker"); ... "pulse:speaker.monitor" ... }

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/backend/support/Processes.h"

namespace Quolin::Test {

class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pulse.Running()) GTEST_SKIP() << "no PulseAudio daemon: " << pulse.Problem();
        setenv("PULSE_SERVER", pulse.Server().c_str(), 1);
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    // Loads a null sink, whose monitor source is "<name>.monitor"; the module's index.
    std::string LoadNullSink(const std::string& name)
    {
        std::string index = pulse.Pactl({"load-module", "module-null-sink", "sink_name=" + name});
        while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
        return index;
    }

    PulseDaemon pulse;
};

}  // namespace Quolin::Test
