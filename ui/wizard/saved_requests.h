#pragma once
// The box at the end of a run whose requests were saved for future use.

class Keygen;

// Says that the run is complete, how many requests were written and into which folder.
void show_saved_requests(const Keygen& w);
