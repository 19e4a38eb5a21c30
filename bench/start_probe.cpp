// A program that does nothing: linked to one group of libraries after
// another (bench/CMakeLists.txt), it shows what loading each group costs a
// start and end (bench/limit_bench.py, the "start" table).
int main() { return 0; }
