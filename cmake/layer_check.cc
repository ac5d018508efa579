// Linked with all of one daemon folder's library and only the libraries of
// the folders below it: an undefined reference is a call against the
// direction of the layers.
int main() { return 0; }
