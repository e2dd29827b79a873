// corvaned: the metadata controller daemon.
int MDC_Main(int argc, char **argv);

int main(int argc, char **argv) { return MDC_Main(argc, argv); }
