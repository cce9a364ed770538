// An independent reference for the service's cron engine: reads lines of
// "expression<TAB>unix seconds<TAB>zone" on standard input and writes one line per input:
// "NEXT <unix seconds>" for the next activation after that instant read in that zone,
// "ZERO" when there is none, or "ERR <text>" when the expression does not parse.
// It is built offline from the Debian packages golang-go and golang-github-robfig-cron-dev.
package main

import (
	"bufio"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/robfig/cron"
)

func main() {
	parser := cron.NewParser(cron.Minute | cron.Hour | cron.Dom | cron.Month | cron.Dow)
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		parts := strings.Split(in.Text(), "\t")
		if len(parts) != 3 {
			fmt.Fprintln(out, "BAD input")
			continue
		}
		sched, err := parser.Parse(parts[0])
		if err != nil {
			fmt.Fprintln(out, "ERR "+err.Error())
			continue
		}
		sec, err := strconv.ParseInt(parts[1], 10, 64)
		if err != nil {
			fmt.Fprintln(out, "BAD time")
			continue
		}
		loc, err := time.LoadLocation(parts[2])
		if err != nil {
			fmt.Fprintln(out, "BAD zone")
			continue
		}
		next := sched.Next(time.Unix(sec, 0).In(loc))
		if next.IsZero() {
			fmt.Fprintln(out, "ZERO")
			continue
		}
		fmt.Fprintf(out, "NEXT %d\n", next.Unix())
	}
}
