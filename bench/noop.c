/* The cheapest process there is: the baseline every run is measured against. */
int main(void)
{
    return 0;
}
