#include <vector>
#include <sys/stat.h>
