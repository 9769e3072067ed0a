/* Started by the host tests: prints "<descriptor> <target>" for each
 * descriptor it holds, as /proc/self/fd names it. */
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return 2;
    const int own = dirfd(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
            continue;
        char link[sizeof("/proc/self/fd/") + sizeof(entry->d_name)];
        char target[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(link, target, sizeof(target) - 1);
        if (length < 0)
            continue;
        target[length] = '\0';
        printf("%s %s\n", entry->d_name, target);
    }
    closedir(dir);
    return 0;
}
