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

# The value of -path, as a word of its own or after "=".
function __tend_path_value
    __tend_seen_dashdash; and return 1
    set -l before (commandline -opc)[-1]
    string match -qr -- '^--?path$' "$before"; or string match -qr -- '^--?path=' (commandline -ct)
end

# What the current word can become while the options last. One dash or two
# mean the same, and the word keeps the dashes it has. A boolean takes its
# value only after "=" (a separate word "false" would end the options
# instead), and a bare one only repeats the default: so each is offered with
# its value.
function __tend_words
    set -l word (commandline -ct)
    set -l dash (string match -r -- '^--?' $word); or return
    if string match -qr -- '^--?(err|stdo)=' $word
        set -l name (string split -m1 -- = $word)[1]
        printf '%s\n' $name=true $name=false
        return
    end
    string match -q -- '*=*' $word; and return
    printf '%s\n' \
        $dash'path'\t'Directory (or file) to watch' \
        $dash'err=false'\t'Do not log failed runs' \
        $dash'err=true'\t'Log failed runs (default)' \
        $dash'stdo=false'\t'Do not print the command output' \
        $dash'stdo=true'\t'Print the command output (default)' \
        $dash'help'\t'Print the usage' \
        --\t'The command follows'
end

# No file names unless an entry below asks for them. This entry alone has no
# condition, and it is the only one that fish's autosuggestion heeds: the
# autosuggestion evaluates neither conditions nor the functions that produce
# words, so without it fish would suggest a file name after "-err=".
complete -c tend -f
complete -c tend -n __tend_seen_dashdash -a '(__tend_command)'
complete -c tend -n 'not __tend_seen_dashdash' -a '(__tend_words)'
complete -c tend -n __tend_path_value -F
