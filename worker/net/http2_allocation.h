#pragma once
// libcurl makes its HTTP/2 sessions through nghttp2's constructors; the program
// takes those over so that nghttp2 keeps the frames it sends on the wiping memory
// functions (http2_allocation_posix.cpp). A libcurl that makes its sessions some
// other way leaves those frames unwiped, and the worker says so in its log.

// Whether a session has been made through one of the program's constructors.
bool http2_sessions_wiped();
