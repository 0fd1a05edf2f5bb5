#pragma once

// The command object: one operation per command. Holds no state.
class Vantu {
 public:
  void start();
  void stop();
  void info();
  void version();
};
