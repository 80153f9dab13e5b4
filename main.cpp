// Placeholder until the program unit is written.
int main() { return 0; }
