// Load floor: bound to libcephfs.so.2 exactly as the probe is, but returns at
// once without calling it, so its cost is what any program that needs the
// library pays before main.
int main()
{
    return 0;
}
