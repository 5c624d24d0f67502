// The whole of one library linked with the libraries below it: that it links
// at all is the check.
int main()
{
    return 0;
}
