# fish completion for tend: its options, then the command line after "--".

# The first "--" starts the command, even where it is the value of -path:
# that is where tend itself looks for it.
function __tend_seen_dashdash
    contains -- -- (commandline -opc)
end

function __tend_command
    set -l tokens (commandline -opc)
    set -l at (contains -i -- -- $tokens)
    __fish_complete_subcommand --commandline $tokens[(math $at + 1)..-1] (commandline -ct)
end

# A boolean takes its value only after "=" (a separate word "false" would end
# the options instead), and a bare one only repeats the default: so each is
# offered with its value.
function __tend_words
    set -l dash (string match -r -- '^--?' (commandline -ct)); or return
    printf '%s\n' \
        $dash'err=false'\t'Do not log failed runs' \
        $dash'err=true'\t'Log failed runs (default)' \
        $dash'stdo=false'\t'Do not print the command output' \
        $dash'stdo=true'\t'Print the command output (default)' \
        --\t'The command follows'
end

complete -c tend -n __tend_seen_dashdash -f -a '(__tend_command)'
complete -c tend -n 'not __tend_seen_dashdash' -f -a '(__tend_words)'
complete -c tend -n 'not __tend_seen_dashdash' -o path -r -F -d 'Directory (or file) to watch'
complete -c tend -n 'not __tend_seen_dashdash' -o help -d 'Print the usage'
