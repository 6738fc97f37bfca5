// Whole-screen pictures: the in-memory PC's video memory and cursor as
// readable text, in the same format as the expected pictures in
// tests/fixtures (see the README there).
#pragma once

#include <string>

std::string screen_picture();

// Compares the screen with tests/fixtures/<name>.txt. With
// QOB_UPDATE_FIXTURES=1 in the environment the fixture is (re)written.
void expect_screen(const std::string &name);
