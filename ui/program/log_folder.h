#pragma once
// The folder the program writes its log and its saved requests in: the working
// folder, or the folder that the platform has take its place where the working folder
// cannot serve (on Windows the program's own folder, or one it cannot write).

#include <string>

// Opens the log named `name` there, and logs where it went when the working folder
// was left. Gives the system's reason when the log could not be opened, empty otherwise.
std::string open_log_in_working_folder(const std::string& name);
