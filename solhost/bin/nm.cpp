// solhost-nm (/usr/ccs/bin/nm in a host): the kernel host's symbol listing in the nm table form.
//   nm [-x] [FILE]     (FILE defaults to /dev/ksyms; -x prints values in hexadecimal)
// Lines: "[n]\t|VALUE|SIZE|TYPE |BIND |0    |SHNDX  |NAME"; VALUE and SIZE as 0x + 16 hex digits
// with -x, else as right-aligned decimal numbers.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  bool hex = false;
  const char *file = "/dev/ksyms";
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-x") == 0)
      hex = true;
    else if (argv[i][0] == '-') {
      fprintf(stderr, "usage: nm [-x] [file]\n");
      return 2;
    } else
      file = argv[i];
  }
  FILE *f = fopen(file, "r");
  if (!f) {
    fprintf(stderr, "nm: %s: cannot open file\n", file);
    return 1;
  }
  printf("\n\nSymbols from %s:\n\n", file);
  printf("[Index]   Value                Size                Type  Bind  Other Shndx   Name\n\n");
  char line[4096];
  int index = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned long long value, size;
    char type[8], bind[8], name[4000];
    if (sscanf(line, "%llx %llx %7s %7s %3999s", &value, &size, type, bind, name) != 5) continue;
    char v[32], s[32];
    if (hex) {
      snprintf(v, sizeof v, "0x%016llx", value);
      snprintf(s, sizeof s, "0x%016llx", size);
    } else {
      snprintf(v, sizeof v, "%18llu", value);
      snprintf(s, sizeof s, "%18llu", size);
    }
    bool isFile = strcmp(type, "FILE") == 0;
    printf("[%d]\t|%s|%s|%-5s|%-5s|0    |%-7s|%s\n", ++index, v, s, type, bind, isFile ? "ABS" : "1", name);
  }
  fclose(f);
  return 0;
}
