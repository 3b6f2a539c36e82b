// Preloaded into set.cgi for one row of the benchmark, to show what the store's fsync costs:
// every fsync and fdatasync succeeds at once without writing anything.

extern "C" int
fsync(int)
{
  return 0;
}

extern "C" int
fdatasync(int)
{
  return 0;
}
