/* A program that only starts and exits: the floor of any one-process-per-picture design, and a
   downloader that does nothing. */
int main(void) { return 0; }
