// Stand-in for the discovery code's receive thread, for link test programs
// built without it. Weak: the real one wins where it is linked.
__attribute__((weak)) void* AutoDiscoveryRxThread(void*) { return nullptr; }
