// In-process doubles of the runtime services, for the back-end's unit tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "volmap/vm_sys.h"

extern std::vector<std::string> g_vmTestLog;  // "<level> <text>"
extern std::map<std::string, int> g_vmTestLiveBlocks;  // by tag
extern int* g_vmTestLevel;
extern bool g_vmTestFailAlloc;

std::vector<uint16_t> vm_testUni(const std::string& s);
std::string vm_testText(const uint16_t* u);
bool vm_testLogged(const std::string& needle);
void vm_testClearNodes();
// Makes a fresh directory "<prefix><pid>-<n>" and returns its name; on failure the name is empty
// and errno says why. A name of its own even where a killed run left its directory under a pid
// now reused.
std::string vm_testMakeDir(const std::string& prefix);
