#pragma once

namespace velka {

// Opt-in timing of the client's own start steps, for the benchmark. Only when the environment
// holds VELKA_START_TIMING=1 does each timed step write one line to standard error:
//   velkapc-timing <step> <begin> <end>
// with both times in nanoseconds of CLOCK_MONOTONIC (comparable across processes). Otherwise it
// does nothing; it never writes to the log.
class StartStep {
  public:
    explicit StartStep(const char* name);
    ~StartStep() { End(); }
    StartStep(const StartStep&) = delete;
    StartStep& operator=(const StartStep&) = delete;

    // Ends the step now (once; later calls and the destructor do nothing).
    void End();

  private:
    const char* name_;
    long long begin_ = 0;
};

bool StartTimingEnabled();

}  // namespace velka
