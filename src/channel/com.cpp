#include "comlink.h"

// The base sets no member: each transport initialises what it uses.
TCom::TCom() {}

TCom::~TCom() {}
