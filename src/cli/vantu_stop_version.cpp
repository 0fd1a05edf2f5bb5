#include <iostream>

#include "cli/process_sweep.h"
#include "cli/vantu.h"
#include "common/gl.h"

// Every process of a migration bears the program's name, so killing them all
// by name ends it; none of them gets to clean up, which keeps the resume
// information of the interrupted run.
void Vantu::stop() { stop_sweep(); }

void Vantu::version() { std::cout << gl::VERSION << "\n" << std::flush; }
