// The payload program of the timed workloads: it ends at once with status 0, so a run
// measures the unpacking, the start and the removal, not the application.
int main(void) {
    return 0;
}
